#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/kernel/thread_id.h"

// Windows that processes of one user find by class name and send messages to: what top-level
// windows and SendMessage are between the programs of a product and its helpers.
//
// A window is created by a thread, which becomes its owner; messages sent to it (from this or
// another process) are queued for that thread (platform/messages/message_queue.h) and run its
// procedure while the thread pumps its messages. The sender waits until the procedure has
// handled the message and gets its result. Between processes a window is a Unix message socket
// named by a file of the named-objects folder (platform/named/named_objects.h), after its class
// and a number: no other user can reach that folder, so none can take the names of the user's
// windows or talk to them; both ends still check that the other is the same user (or root).
namespace pf::win {

inline constexpr std::uint32_t kWmSetText = 0x000C;

// Registered messages: a number from 0xC000 on (room for 1024 names), the same for the same name
// (ASCII case ignored) in every process of the user while one of them holds the table; 0 when
// the name is empty or longer than 255 characters, or the table is full or out of reach.
std::uint32_t RegisterWindowMessage(const char* name);

struct Message {
    std::uint32_t message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
    std::string text;  // the text of kWmSetText (whose lParam points to it on Windows)
};

using WindowProcedure = std::function<std::intptr_t(const Message&)>;

// The most windows of one class that may exist at once for a user.
inline constexpr int kMaxWindowsPerClass = 16;
// The longest text a message carries.
inline constexpr std::size_t kMaxMessageText = 65536;

class Window {
public:
    // A window of the class, owned by the calling thread. Null with errno on failure (EINVAL for
    // a class name that is empty or longer than 64 characters, EMFILE when kMaxWindowsPerClass
    // windows of the class exist).
    static std::unique_ptr<Window> Create(const char* className, WindowProcedure procedure);
    // Destroys the window: messages not yet handled are answered with 0.
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    ThreadId Owner() const;
    // Waits up to ms (0xFFFFFFFF: no limit) until a message for this window has been queued
    // since the last call; the owner then runs it with PumpThreadMessages.
    bool WaitForMessage(std::uint32_t ms);

    struct State;

private:
    explicit Window(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

// A window found by its class.
class WindowRef {
public:
    ~WindowRef();
    WindowRef(const WindowRef&) = delete;
    WindowRef& operator=(const WindowRef&) = delete;

    struct Target;

private:
    friend std::unique_ptr<WindowRef> FindWindow(const char* className);
    friend bool SendMessage(WindowRef& window, const Message& message, std::intptr_t* result);
    explicit WindowRef(std::unique_ptr<Target> target);
    std::unique_ptr<Target> m_target;
};

// The first window of the class that the user has; null when there is none.
std::unique_ptr<WindowRef> FindWindow(const char* className);

// Sends the message and waits until the window's procedure has handled it; its result goes to
// *result. False when the window has gone (or goes before it answered).
bool SendMessage(WindowRef& window, const Message& message, std::intptr_t* result = nullptr);

// The frame of a message between processes; exposed for tests and fuzzing of the receiver.
std::size_t EncodeMessageFrame(const Message& message, std::uint8_t* buffer, std::size_t capacity);
bool DecodeMessageFrame(const std::uint8_t* data, std::size_t size, Message* message);

}  // namespace pf::win
