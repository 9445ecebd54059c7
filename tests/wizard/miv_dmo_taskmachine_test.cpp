// The task machine: task states by exact name, the error state, and the frame every task runs in.
#include "wizard/miv_dmo_taskmachine.h"

#include <gtest/gtest.h>

#include <string>

#include "wizard/miv_cla_bas_const.h"

namespace {

TEST(TaskMachine, KnowsItsEightTasksInOrderAndNothingElse) {
    TMivTaskMachine machine;
    std::vector<std::string> names;
    for (const auto& task : machine.Tasks()) names.push_back(task->Name);
    // The order is compared too, not just the set of names.
    EXPECT_EQ(names, (std::vector<std::string>{TASK_BOOT, TASK_APPINIT, TASK_LOCAL, TASK_PINGLAC, TASK_PINGLACRESULT,
                                               TASK_CONNECTVEK_VEKNET, TASK_LOOKUPPROXY_VEKNET, TASK_FINAL}));
    EXPECT_EQ(machine.ErrorState, 0u);

    struct Case {
        const char* name;
        std::int32_t state;
    };
    // State 5 is the answer for a name that no task has, while a known task that has not run gives
    // 0.
    const Case cases[] = {
        {"TASK_BOOT", 0},
        {"TASK_FINAL", 0},
        {"task_boot", 5},                     // letter case counts
        {"Task_Local", 5},
        {"TASK_BOOT ", 5},                    // exact, no trimming
        {"", 5},
        {"TASK_CONNECTVEK_VEKNETRESULT", 5},  // a constant that no task has
        {"TREE_BOOT", 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(machine.GetTaskState(c.name), c.state) << c.name;
        // Both lookups must agree: FindTask gives null for exactly the names whose state reads 5.
        EXPECT_EQ(machine.FindTask(c.name) != nullptr, c.state != 5) << c.name;
    }
}

TEST(TaskMachine, WritesToUnknownNamesAreIgnored) {
    TMivTaskMachine machine;
    machine.SetTaskState("task_pinglac", 2);
    machine.SetTaskState("TASK_NOPE", 2);
    // Checks all tasks, so a write under a near miss such as the lower-case name cannot have
    // landed on the real one.
    for (const auto& task : machine.Tasks()) EXPECT_EQ(task->State, 0) << task->Name;
    machine.SetTaskState(TASK_PINGLAC, 2);
    EXPECT_EQ(machine.GetTaskState(TASK_PINGLAC), 2);
    EXPECT_TRUE(machine.IsDone(TASK_PINGLAC));
    // An unknown name reads as state 5, which must not count as done.
    EXPECT_FALSE(machine.IsDone("TASK_NOPE"));
}

TEST(TaskMachine, FailedTaskIsDoneAndLeavesTheOutcomeInTheErrorState) {
    TMivTaskMachine machine;
    // Starts at a value that is no task state, so a body that never ran would be noticed.
    std::int32_t stateWhileRunning = -1;
    // RunTask sets the state to 1 before it calls the body and to 2 afterwards; the body's return
    // value goes to ErrorState, where kFailed is 1.
    machine.RunTask(TASK_PINGLAC, [&] {
        stateWhileRunning = machine.GetTaskState(TASK_PINGLAC);
        return TMivTaskMachine::kFailed;
    });
    EXPECT_EQ(stateWhileRunning, 1);
    EXPECT_EQ(machine.GetTaskState(TASK_PINGLAC), 2);
    EXPECT_EQ(machine.ErrorState, 1u);

    // A done task does not run again.
    bool ranAgain = false;
    machine.RunTask(TASK_PINGLAC, [&] {
        ranAgain = true;
        return TMivTaskMachine::kSuccess;
    });
    EXPECT_FALSE(ranAgain);
    // A skipped task leaves the earlier outcome alone, although its body would have returned
    // success.
    EXPECT_EQ(machine.ErrorState, 1u);

    // The start tasks run even when done, and a refused PC leaves 2.
    machine.SetTaskState(TASK_BOOT, 2);
    bool bootRan = false;
    machine.RunTask(TASK_BOOT, [&] {
        bootRan = true;
        return TMivTaskMachine::kPcRefused;
    }, false);
    EXPECT_TRUE(bootRan);
    EXPECT_EQ(machine.ErrorState, 2u);
}

TEST(TaskMachine, ResetMakesEveryTaskPendingAndKeepsTheLastOutcome) {
    TMivTaskMachine machine;
    for (const auto& task : machine.Tasks()) machine.RunTask(task->Name, [] { return TMivTaskMachine::kSuccess; });
    // The loop has already finished this task, so it needs the false to run again and leave a
    // failure behind.
    machine.RunTask(TASK_FINAL, [] { return TMivTaskMachine::kFailed; }, false);
    machine.ResetTasks();
    for (const auto& task : machine.Tasks()) EXPECT_EQ(task->State, 0) << task->Name;
    EXPECT_EQ(machine.ErrorState, 1u);  // until the next task ends
    // Success overwrites the old failure, because ErrorState holds the outcome of the last task
    // that ran and does not collect errors.
    machine.RunTask(TASK_BOOT, [] { return TMivTaskMachine::kSuccess; }, false);
    EXPECT_EQ(machine.ErrorState, 0u);
}

}  // namespace
