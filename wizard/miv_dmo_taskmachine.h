#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One task of the wizard: its name and its state.
class TMivTask {
public:
    explicit TMivTask(std::string name) : Name(std::move(name)) {}

    static constexpr std::int32_t kNotStarted = 0;
    static constexpr std::int32_t kRunning = 1;
    static constexpr std::int32_t kDone = 2;  // finished, whether it succeeded or not

    std::string Name;
    std::int32_t State = kNotStarted;
};

// The state of every task of the wizard under its name, and the outcome of the last task that
// ran, from which the main window derives its buttons. Main thread only.
class TMivTaskMachine {
public:
    // The state that a name no task has reads as (never "done").
    static constexpr std::int32_t kUnknownTask = 5;

    // Outcomes (the error state).
    static constexpr std::uint32_t kSuccess = 0;
    static constexpr std::uint32_t kFailed = 1;       // the task failed or was not carried out
    static constexpr std::uint32_t kPcRefused = 2;    // the local PC check found problems

    TMivTaskMachine();
    ~TMivTaskMachine();
    TMivTaskMachine(const TMivTaskMachine&) = delete;
    TMivTaskMachine& operator=(const TMivTaskMachine&) = delete;

    // Every task back to "not started"; the error state stays.
    void ResetTasks();
    // The task whose name equals name exactly, or none.
    TMivTask* FindTask(const std::string& name) const;
    // Ignored for a name that no task has.
    void SetTaskState(const std::string& name, std::int32_t state);
    // kUnknownTask for a name that no task has.
    std::int32_t GetTaskState(const std::string& name) const;
    bool IsDone(const std::string& name) const { return GetTaskState(name) == TMivTask::kDone; }

    // Runs one task in the frame every page uses: nothing when it is done already (unless
    // skipWhenDone is false, as for the start tasks); state 1; the work, which returns the
    // outcome; state 2, also when the work failed; the error state := the outcome.
    void RunTask(const std::string& name, const std::function<std::uint32_t()>& work, bool skipWhenDone = true);

    const std::vector<std::unique_ptr<TMivTask>>& Tasks() const { return m_tasks; }

    // The outcome of the last task that ran; read and written by the pages and the main window.
    std::uint32_t ErrorState = kSuccess;

private:
    std::vector<std::unique_ptr<TMivTask>> m_tasks;
};

// The program's task machine while the main window lives.
extern TMivTaskMachine* MivTaskMachine;
