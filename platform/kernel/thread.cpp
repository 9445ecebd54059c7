#include "platform/kernel/thread.h"

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/kernel/waitable.h"

namespace pf {
namespace {
std::atomic<int> g_failStarts{0};
std::atomic<int> g_failError{EAGAIN};
}  // namespace

struct Thread::State {
    std::function<void()> body;
    std::atomic<ThreadId> id{0};
    std::shared_ptr<Event> running = Event::Create(true);
    std::shared_ptr<Event> go = Event::Create(true);
    std::shared_ptr<Event> ended = Event::Create(true);
};

namespace {
void* ThreadEntry(void* parameter) {
    // The thread holds its own reference, so a detached thread never touches freed state.
    std::shared_ptr<Thread::State> state = std::move(*static_cast<std::shared_ptr<Thread::State>*>(parameter));
    delete static_cast<std::shared_ptr<Thread::State>*>(parameter);

    state->id = CurrentThreadId();
    state->running->Set();
    // The body begins once Start is done with the handle: it may then even destroy it.
    state->go->Wait(kWaitForever);
    state->body();
    state->body = nullptr;  // what the body holds goes on this thread, before the end is seen
    state->ended->Set();
    return nullptr;
}
}  // namespace

Thread::Thread() = default;

Thread::~Thread() {
    if (!m_joinable) return;
    if (HasEnded())
        pthread_join(m_handle, nullptr);
    else
        pthread_detach(m_handle);
}

bool Thread::Start(std::function<void()> body, int* error) {
    auto fail = [error](int code) {
        if (error) *error = code;
        return false;
    };
    if (m_state) return fail(EINVAL);
    int failures = g_failStarts.load();
    while (failures > 0 && !g_failStarts.compare_exchange_weak(failures, failures - 1)) {
    }
    if (failures > 0) return fail(g_failError.load());

    auto state = std::make_shared<State>();
    if (!state->running || !state->go || !state->ended) return fail(ENOMEM);
    state->body = std::move(body);
    // In place before the thread runs: its body may ask its own handle for its id.
    m_state = state;
    auto* parameter = new std::shared_ptr<State>(std::move(state));
    const int rc = pthread_create(&m_handle, nullptr, &ThreadEntry, parameter);
    if (rc != 0) {
        delete parameter;
        m_state.reset();
        return fail(rc);
    }
    m_joinable = true;
    const std::shared_ptr<State> started = m_state;
    started->running->Wait(kWaitForever);
    started->go->Set();  // the last touch of this handle
    return true;
}

ThreadId Thread::Id() const { return m_state ? m_state->id.load() : 0; }

bool Thread::HasEnded() const { return m_state && m_state->ended->IsSet(); }

bool Thread::Join(std::uint32_t ms) {
    if (!m_state) return false;
    if (m_state->id == CurrentThreadId()) return false;
    if (m_state->ended->Wait(ms) != WaitStatus::Signalled) return false;
    if (m_joinable) {
        pthread_join(m_handle, nullptr);
        m_joinable = false;
    }
    return true;
}

void Thread::Detach() {
    if (!m_joinable) return;
    pthread_detach(m_handle);
    m_joinable = false;
}

void FailThreadStartsForTest(int count, int error) {
    g_failError = error;
    g_failStarts = count;
}

}  // namespace pf
