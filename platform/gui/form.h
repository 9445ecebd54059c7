#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/gui/controls.h"

namespace pf::gui {

// A window message: its number and two parameters.
struct Message {
    std::uint32_t msg = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

// The first message number that a program may give its own messages (WM_USER).
inline constexpr std::uint32_t kUserMessage = 0x0400;

// Where window messages for one form go. Any thread may post through it; the form receives each
// message on the main thread, in the order they were posted. Once the form is gone, posts are
// dropped. Copies name the same form.
class MessageTarget {
public:
    MessageTarget() = default;
    bool Post(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) const;
    bool Valid() const;

    struct Block;
    explicit MessageTarget(std::shared_ptr<Block> block) : m_block(std::move(block)) {}

private:
    std::shared_ptr<Block> m_block;
};

// A form: a window of its own (Kind::Window) or a page that a page host shows (Kind::Page). The
// controls of a form are its members, made with the form as (or inside) their container.
class Form : public Container {
public:
    enum class Kind { Window, Page };

    explicit Form(Kind kind, Layout layout = Layout::Vertical);
    ~Form() override;

    void SetCaption(const std::string& caption);
    std::string Caption() const;
    // The size of the window's client area. The window keeps that size unless its controls need
    // more room, in which case it grows so that nothing is cut.
    void SetClientSize(int width, int height);
    // A window whose size the user cannot change and whose title bar shows no buttons.
    void SetFixedBorderWithoutButtons();
    void CentreOnScreen();

    void Show();
    void Hide();
    // Asks the form to close: CloseQuery decides; a window that closes is hidden.
    void Close();
    // Shows the window modally: every other window takes no input until it is closed.
    void ShowModal();
    bool Showing() const;
    // Brings the window to the front and gives it the input focus.
    void BringToFront();
    // No control of the window takes the keys: the window itself holds the focus (Tab moves on
    // to its first control), also when it becomes the active window again.
    void FocusNoControl();

    MessageTarget Target() const { return MessageTarget(m_target); }

    // Called by the form layer; the Windows forms' events.
    void HandleShow();
    bool HandleCloseQuery();
    void HandleMessage(const Message& message);
    void HandleHidden();

protected:
    // The window is shown (OnShow).
    virtual void FormShow() {}
    // The window is asked to close; false keeps it open (OnCloseQuery).
    virtual bool CloseQuery() { return true; }
    // A posted message arrived.
    virtual void Dispatch(const Message&) {}

private:
    void ApplySize();

    Kind m_kind;
    std::shared_ptr<MessageTarget::Block> m_target;
    void* m_modalLoop = nullptr;
    int m_clientWidth = 0;
    int m_clientHeight = 0;
    bool m_fixedBorder = false;
    bool m_centre = false;
};

}  // namespace pf::gui
