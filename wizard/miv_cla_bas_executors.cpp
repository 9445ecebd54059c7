/*
 * Keeps the program's single executor table, created empty on first call.
 */
#include "wizard/miv_cla_bas_executors.h"

TMivExecutors& MivExecutors() {
    static TMivExecutors executors;
    return executors;
}
