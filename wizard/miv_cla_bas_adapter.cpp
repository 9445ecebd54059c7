/*
 * Holds the virtual destructor's body, giving the class's vtable one home.
 */
#include "wizard/miv_cla_bas_adapter.h"

TMivAdapter::~TMivAdapter() = default;
