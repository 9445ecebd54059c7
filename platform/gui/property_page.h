#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/gui_types.h"
#include "platform/gui/picture.h"

class QWidget;

// Property pages: what the class library's property pages and dialog controls gave the host
// plug-ins. A page is made from a dialog template (controls by id, placed in dialog units); its
// window is created when the host first shows it, which runs OnInitDialog; the host calls
// OnSetActive on every activation; the controls report to the page's OnNotify (its message
// map). DoDataExchange binds control members and moves text members into the edits. Texts are
// code page 1252. Main thread only.
namespace pf::gui {

class PropertyPage;

enum class DialogItemKind { GroupBox, Static, Edit, MultiLineEdit, CheckBox, PushButton, ListBox, Tree };

// One control of a template: its id, kind, place and size in dialog units, and its text.
struct DialogItem {
    int id = 0;
    DialogItemKind kind = DialogItemKind::Static;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::string text;
};

// A dialog template: the page's size in dialog units, its caption, its font (the dialog units
// follow the font's point size: an 8-point font makes a unit 1.5 pixels across and 1.625 down)
// and its controls, in their z-order (a group box comes before the controls it frames).
struct DialogTemplate {
    int cx = 0, cy = 0;
    std::string caption;
    std::string fontName = "MS Sans Serif";
    int pointSize = 8;
    std::vector<DialogItem> items;
};

// Pixels of dialog units in a template's font.
int DialogUnitsToPixelsX(const DialogTemplate& dialog, int units);
int DialogUnitsToPixelsY(const DialogTemplate& dialog, int units);

// The notifications that controls send to their page.
enum class DialogNotification {
    Clicked,           // a push button was pressed (BN_CLICKED)
    SelectionChanged,  // a list box's selection changed by the user (LBN_SELCHANGE), or a tree's
                       // selected item changed (TVN_SELCHANGED)
};

// A tree item's handle; the null handle is no item.
struct TreeNode;
using TreeItem = TreeNode*;
// Where InsertItem puts an item: under the root, first or last among its siblings.
TreeItem TreeRoot();
TreeItem TreeFirst();
TreeItem TreeLast();

// The window of one control of a page.
class DialogItemWindow {
public:
    virtual ~DialogItemWindow();
    DialogItemWindow(const DialogItemWindow&) = delete;
    DialogItemWindow& operator=(const DialogItemWindow&) = delete;

    int Id() const { return m_id; }
    DialogItemKind Kind() const { return m_kind; }
    // Own visibility and enabled flags (ShowWindow, EnableWindow).
    void Show(bool show);
    bool IsShown() const;
    void Enable(bool enable);
    bool IsEnabled() const;
    // The window text (SetWindowText, GetWindowText).
    virtual void SetText(const std::string& text);
    virtual std::string Text() const;

    QWidget* Widget() const;

protected:
    DialogItemWindow(PropertyPage* page, const DialogItem& item, QWidget* widget);
    PropertyPage* Page() const { return m_page; }
    void Notify(DialogNotification code, TreeItem item = nullptr);

private:
    friend class PropertyPage;
    PropertyPage* m_page;
    int m_id;
    DialogItemKind m_kind;
    struct Holder;
    std::unique_ptr<Holder> m_holder;
};

class StaticControl final : public DialogItemWindow {
public:
    StaticControl(PropertyPage* page, const DialogItem& item, QWidget* parent);
    void SetText(const std::string& text) override;
    std::string Text() const override;

private:
    std::string m_text;
};

class GroupBoxControl final : public DialogItemWindow {
public:
    GroupBoxControl(PropertyPage* page, const DialogItem& item, QWidget* parent);
    void SetText(const std::string& text) override;
    std::string Text() const override;

private:
    std::string m_text;
};

// An edit: it keeps its text as the system's edits do (code page 1252 bytes, line breaks as
// CR LF in a multi-line edit) with a selection; the window shows it. Selections are byte
// offsets; -1 as the end means the end of the text.
class EditControl final : public DialogItemWindow {
public:
    EditControl(PropertyPage* page, const DialogItem& item, QWidget* parent, bool multiLine);
    ~EditControl() override;

    void SetText(const std::string& text) override;  // the caret goes to the start
    std::string Text() const override { return m_text; }
    void SetReadOnly(bool readOnly);
    bool ReadOnly() const { return m_readOnly; }
    void SetSel(int start, int end);
    void GetSel(int* start, int* end) const;
    // Replaces the selection with the text; the caret stands behind it.
    void ReplaceSel(const std::string& text);
    // Copies the selection to the clipboard (WM_COPY).
    void Copy();
    // Scrolls the caret into view (EM_SCROLLCARET).
    void ScrollCaret();
    bool MultiLine() const { return m_multiLine; }
    // Draws a change that waits to be drawn now.
    void FlushDisplay();
    // What the window shows (line breaks as LF), for tests.
    std::string ShownText() const;

private:
    void Render();
    void ScheduleRender();

    std::string m_text;
    std::size_t m_selStart = 0;
    std::size_t m_selEnd = 0;
    bool m_readOnly = false;
    bool m_multiLine;
    bool m_renderPending = false;
    bool m_scrollPending = false;
};

// A push button or a check box (three states: 0 clear, 1 set, 2 indeterminate).
class ButtonControl final : public DialogItemWindow {
public:
    ButtonControl(PropertyPage* page, const DialogItem& item, QWidget* parent, bool checkBox);
    void SetText(const std::string& text) override;
    std::string Text() const override;
    void SetCheck(int state);
    int Check() const;
    // Presses the button as a click does (nothing when it is disabled or hidden).
    void Click();

private:
    std::string m_text;
    bool m_checkBox;
};

// A list box of texts with a pointer-sized item data each. Programmatic changes send no
// notification; a selection the user makes sends SelectionChanged.
class ListBoxControl final : public DialogItemWindow {
public:
    ListBoxControl(PropertyPage* page, const DialogItem& item, QWidget* parent);
    // Inserts at index (-1: at the end) without sorting; returns the index.
    int InsertString(int index, const std::string& text);
    int AddString(const std::string& text) { return InsertString(-1, text); }
    // Removes the entry; the number of entries left, or -1 when there is no such entry.
    int DeleteString(int index);
    void ResetContent();
    int Count() const { return static_cast<int>(m_items.size()); }
    std::string ItemText(int index) const;
    bool SetItemData(int index, std::uintptr_t data);
    // The entry's data; 0 without such an entry.
    std::uintptr_t ItemData(int index) const;
    void SetCurSel(int index);
    int CurSel() const;
    // Selects the entry as the user's click does.
    void UserSelect(int index);

private:
    struct Entry {
        std::string text;
        std::uintptr_t data = 0;
    };
    std::vector<Entry> m_items;
    bool m_programmatic = false;
};

// A tree of items with texts, pictures of an image list and pointer-sized item data. Selecting
// an item, by the program or the user, sends SelectionChanged with the new item.
class TreeControl final : public DialogItemWindow {
public:
    TreeControl(PropertyPage* page, const DialogItem& item, QWidget* parent);
    void SetImageList(const ImageList* images);
    TreeItem InsertItem(const std::string& text, int image, int selectedImage, TreeItem parent = TreeRoot(),
                        TreeItem after = TreeLast());
    void SetItemData(TreeItem item, std::uintptr_t data);
    std::uintptr_t ItemData(TreeItem item) const;
    std::string ItemText(TreeItem item) const;
    int ItemImage(TreeItem item) const;
    // The first item at the top, the first child, the next sibling, the parent; null when none.
    TreeItem RootItem() const;
    TreeItem ChildItem(TreeItem item) const;
    TreeItem NextSiblingItem(TreeItem item) const;
    TreeItem ParentItem(TreeItem item) const;
    bool ItemHasChildren(TreeItem item) const;
    void Expand(TreeItem item);
    bool IsExpanded(TreeItem item) const;
    void SelectItem(TreeItem item);
    TreeItem SelectedItem() const;
    // Deletes every item (sending no notification).
    void DeleteAllItems();
    int Count() const;

private:
    const ImageList* m_images = nullptr;
    bool m_deleting = false;
};

// Moves data between a page's members and its controls (DoDataExchange).
class DataExchange {
public:
    DataExchange(PropertyPage* page, bool saveAndValidate) : m_page(page), m_save(saveAndValidate) {}
    bool Saving() const { return m_save; }
    // Binds the control of that id to the member (DDX_Control).
    void Control(int id, StaticControl*& member);
    void Control(int id, EditControl*& member);
    void Control(int id, ButtonControl*& member);
    void Control(int id, ListBoxControl*& member);
    void Control(int id, TreeControl*& member);
    void Control(int id, GroupBoxControl*& member);
    // Moves the text between the member and the control's window text (DDX_Text).
    void Text(int id, std::string& value);

private:
    PropertyPage* m_page;
    bool m_save;
};

// Flags of the page as the property sheet reads them.
inline constexpr std::uint32_t kPspUseTitle = 0x0008;
inline constexpr std::uint32_t kPspHasHelp = 0x0020;

class PropertyPage {
public:
    explicit PropertyPage(const DialogTemplate& dialog);
    virtual ~PropertyPage();
    PropertyPage(const PropertyPage&) = delete;
    PropertyPage& operator=(const PropertyPage&) = delete;

    // Creates the page's window inside parent (and its controls), then runs OnInitDialog; false
    // when the window exists already or OnInitDialog fails.
    bool CreatePage(QWidget* parent);
    // Runs OnDestroy, then destroys the window and its controls.
    void DestroyWindow();
    bool HasWindow() const;
    QWidget* Window() const;

    // The sheet's calls.
    virtual bool OnSetActive() { return true; }
    virtual bool OnKillActive() { return true; }

    // The title the sheet shows: the title when kPspUseTitle is set, else the template's caption.
    std::string SheetTitle() const;
    std::uint32_t PageFlags() const { return m_pspFlags; }

    // The control of that id, or null.
    DialogItemWindow* GetDlgItem(int id) const;
    template <typename T>
    T* Item(int id) const {
        return dynamic_cast<T*>(GetDlgItem(id));
    }
    // Moves data between members and controls; false when the window does not exist.
    bool UpdateData(bool saveAndValidate);

    const DialogTemplate& Template() const { return m_dialog; }

    // For the controls.
    void Notify(int id, DialogNotification code, TreeItem item);

protected:
    virtual void DoDataExchange(DataExchange&) {}
    // The window exists; the base moves the members into the controls. True: the focus goes to
    // the first control.
    virtual bool OnInitDialog();
    // The window is about to go.
    virtual void OnDestroy() {}
    // A control's notification (the message map); true when handled.
    virtual bool OnNotify(int /*id*/, DialogNotification /*code*/, TreeItem /*item*/) { return false; }

    std::uint32_t m_pspFlags = kPspHasHelp;
    const char* m_pspTitle = nullptr;  // points into the page's own title text

private:
    DialogTemplate m_dialog;
    struct WindowState;
    std::unique_ptr<WindowState> m_window;
    std::vector<std::unique_ptr<DialogItemWindow>> m_items;
};

// Message boxes of the pages, with the caption and buttons the page names. The owner is a
// page (the box is modal to its window) or null.
enum class MessageButtons { Ok, OkCancel };
enum class MessageIcon { None, Exclamation, Information, Error };
enum class MessageAnswer { Ok, Cancel };
struct PageMessage {
    const PropertyPage* owner = nullptr;
    std::string text;
    std::string caption;
    MessageButtons buttons = MessageButtons::Ok;
    MessageIcon icon = MessageIcon::None;
};
MessageAnswer ShowPageMessage(const PageMessage& message);
// Tests answer the boxes instead of having them shown; an empty function shows them again.
using PageMessageHandler = std::function<MessageAnswer(const PageMessage&)>;
void SetPageMessageHandlerForTest(PageMessageHandler handler);

// The clipboard's text (code page 1252; a character the code page lacks comes as '?').
void SetClipboardText(const std::string& text);
std::string ClipboardText();

// Saves what the page's window shows as a PNG file (after the pending drawing is done).
bool SavePageScreenshot(const PropertyPage& page, const std::string& path);
// Draws what waits to be drawn (pending edits' texts) now.
void FlushPendingDrawing();

}  // namespace pf::gui
