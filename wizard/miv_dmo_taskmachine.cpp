/*
 * Keeps the wizard's tasks in a fixed list and runs their work inside a common frame of state
 * changes. RunTask marks the task, calls the work and stores its outcome in ErrorState, which all
 * tasks share.
 */
#include "wizard/miv_dmo_taskmachine.h"

#include "wizard/miv_cla_bas_const.h"

TMivTaskMachine::TMivTaskMachine() {
    for (const char* name : {TASK_BOOT, TASK_APPINIT, TASK_LOCAL, TASK_PINGLAC, TASK_PINGLACRESULT,
                             TASK_CONNECTVEK_VEKNET, TASK_LOOKUPPROXY_VEKNET, TASK_FINAL})
        m_tasks.push_back(std::make_unique<TMivTask>(name));
}

TMivTaskMachine::~TMivTaskMachine() = default;

void TMivTaskMachine::ResetTasks() {
    for (const auto& task : m_tasks) task->State = TMivTask::kNotStarted;
}

TMivTask* TMivTaskMachine::FindTask(const std::string& name) const {
    for (const auto& task : m_tasks)
        if (task->Name == name) return task.get();
    return nullptr;
}

void TMivTaskMachine::SetTaskState(const std::string& name, std::int32_t state) {
    if (TMivTask* task = FindTask(name)) task->State = state;
}

std::int32_t TMivTaskMachine::GetTaskState(const std::string& name) const {
    const TMivTask* task = FindTask(name);
    return task ? task->State : kUnknownTask;
}

void TMivTaskMachine::RunTask(const std::string& name, const std::function<std::uint32_t()>& work,
                              bool skipWhenDone) {
    // A skipped task leaves ErrorState as the previous run set it.
    if (skipWhenDone && IsDone(name)) return;
    SetTaskState(name, TMivTask::kRunning);
    // Without a callable the task counts as failed, yet it still ends as done.
    const std::uint32_t outcome = work ? work() : kFailed;
    SetTaskState(name, TMivTask::kDone);
    // Written last, so the returned outcome replaces anything the work itself put there.
    ErrorState = outcome;
}

TMivTaskMachine* MivTaskMachine = nullptr;
