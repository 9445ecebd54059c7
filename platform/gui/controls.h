#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/gui_types.h"
#include "platform/gui/picture.h"

class QWidget;
class QLayout;

// The controls that the forms are built of: what VCL, LMD-Tools and TMS gave the Windows forms
// (panels, framed panels, group boxes, labels, glyph labels, pictures, buttons, memos, list
// views, the page host and the browser view). Controls are members of their form; each belongs
// to the container it was made in and takes its place in that container's layout in the order
// it was made, which is also the order the Tab key moves through. Main thread only.
namespace pf::gui {

class Container;
class Form;

class Control {
public:
    virtual ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // The control's own flags (a control in a hidden or disabled container keeps them).
    void SetVisible(bool visible);
    bool Visible() const;
    void SetEnabled(bool enabled);
    bool Enabled() const;
    // Visible and enabled up to its window, and a control that takes the focus at all.
    bool CanFocus() const;
    void SetFocus();
    bool Focused() const;

    void SetFont(const Font& font);
    void SetTextColor(Color color);
    void SetBackground(Color color);
    void SetFixedSize(int width, int height);
    void SetFixedWidth(int width);
    void SetFixedHeight(int height);
    void SetMinimumSize(int width, int height);
    // The name the form declares the control under (for tests and screenshots).
    void SetName(const std::string& name);
    std::string Name() const;
    // Draws the control again now.
    void Redraw();

    struct Handle;
    Handle& Native() const { return *m_handle; }

protected:
    Control();
    // Called by the constructors of the control kinds once their widget exists.
    void Attach(Container* parent, QWidget* widget, Place place);

private:
    std::unique_ptr<Handle> m_handle;
};

// A control that holds others: its children are laid out one below the other (Vertical), side
// by side (Horizontal), in rows of `columns` cells (Grid), or not at all (None: they keep the
// places their fixed sizes give them, at the top left).
enum class Layout { None, Vertical, Horizontal, Grid };

class Container : public Control {
public:
    void SetMargins(int left, int top, int right, int bottom);
    void SetSpacing(int pixels);
    void AddStretch(int stretch = 1);
    void AddSpacing(int pixels);

    // Where children go and how they are laid out.
    QWidget* Body() const { return m_body; }
    void Adopt(QWidget* child, Place place);

protected:
    Container() = default;
    void SetBody(QWidget* body, Layout layout, int columns = 2);

private:
    QWidget* m_body = nullptr;
    QLayout* m_layout = nullptr;
    Layout m_kind = Layout::None;
    int m_columns = 2;
    int m_cells = 0;
};

// A plain panel; `raised` draws the bevelled frame of a Windows panel.
class Panel : public Container {
public:
    Panel(Container& parent, Layout layout, Place place = {}, bool raised = false);
    // A panel whose controls take no input (a disabled panel of the Windows forms) but are drawn
    // as usual.
    void SetInputEnabled(bool enabled);
};

// A panel with a caption bar (TMS's framed panel); children go below the bar.
class FramedPanel : public Container {
public:
    FramedPanel(Container& parent, Layout layout, Place place = {});
    void SetCaption(const std::string& caption);
    std::string Caption() const;
};

class GroupBox : public Container {
public:
    GroupBox(Container& parent, const std::string& caption, Layout layout, Place place = {}, int columns = 2);
};

class Label : public Control {
public:
    Label(Container& parent, const std::string& text, Place place = {});
    void SetText(const std::string& text);
    std::string Text() const;
    void SetAlignment(TextAlign align);
    void SetWordWrap(bool wrap);
    // Raised 3-D letters: the text drawn once more, lighter, offset up and left.
    void SetRaised3D(bool raised);
};

// A text with a picture of an image list on its left.
class GlyphLabel : public Control {
public:
    GlyphLabel(Container& parent, const std::string& text, const ImageList* images, int index, Place place = {});
    void SetImageIndex(int index);
    int ImageIndex() const;
    std::string Text() const;

private:
    const ImageList* m_images;
    int m_index;
};

class Image : public Control {
public:
    Image(Container& parent, const Picture& picture, Place place = {});
    void SetPicture(const Picture& picture);
};

// A push button. The caption's "&" marks its accelerator (Alt and the letter); Enter and Space
// press the button that has the focus.
class Button : public Control {
public:
    Button(Container& parent, const std::string& caption, Place place = {});
    void SetCaption(const std::string& caption);
    std::string Caption() const;
    // The picture beside the caption; a second one for the disabled state (a two-state glyph).
    void SetGlyph(const Picture& normal, const Picture* disabled = nullptr);
    void OnClick(std::function<void()> handler);
    // Presses the button as a click would (nothing when it is disabled or hidden).
    void Click();
    // Escape in the button's window presses it (the cancel button of a Windows form).
    void SetCancel(bool cancel);
};

// A multi-line text box holding lines.
class Memo : public Control {
public:
    Memo(Container& parent, Place place = {});
    void Clear();
    void Add(const std::string& line);
    int Count() const;
    std::string Line(int index) const;
    std::vector<std::string> Lines() const;
    void SetReadOnly(bool readOnly);
    bool ReadOnly() const;
    void SetWordWrap(bool wrap);
    void SetFlat(bool flat);
    // Between the two, added lines are not drawn one by one.
    void BeginUpdate();
    void EndUpdate();
    // Shows the first line at the top (added lines leave the view at the last one).
    void ScrollToTop();

private:
    std::vector<std::string> m_lines;  // as given, so that no text is changed on its way through
    int m_updating = 0;
};

// A list of items in one column, each with a caption, a picture of an image list and a pointer
// to data that the caller owns.
class ListView : public Control {
public:
    ListView(Container& parent, Place place = {});
    void SetImages(const ImageList* images);
    void Clear();
    int AddItem(const std::string& caption, int imageIndex, void* data);
    int Count() const;
    std::string Caption(int index) const;
    void* Data(int index) const;
    int ImageIndex(int index) const;
    void SetImageIndex(int index, int imageIndex);
    void RedrawItem(int index);
    // The selected item, -1 when none; selecting -1 clears the selection.
    int Selected() const;
    void SetSelected(int index);
    // Called with the item that loses the selection (selected false) and with the one that gains
    // it (selected true).
    void OnSelectItem(std::function<void(int index, bool selected)> handler);

private:
    struct Item {
        std::string caption;
        int image;
        void* data;
    };
    const ImageList* m_images = nullptr;
    std::vector<Item> m_items;
    int m_selected = -1;
    std::function<void(int, bool)> m_onSelect;
    void SelectionChanged();
};

// Holds pages (forms of kind Page) in a fixed order and shows one of them: the page host of
// LMD-Tools. The pages stay the caller's.
class PageHost : public Control {
public:
    PageHost(Container& parent, Place place = {});
    void Add(Form& page, bool active);
    Form* ActiveForm() const;
    void SetActiveForm(Form* page);
    Form* NextForm(const Form* page) const;
    Form* PrevForm(const Form* page) const;
    int Count() const { return static_cast<int>(m_pages.size()); }
    Form* At(int index) const;

private:
    std::vector<Form*> m_pages;
};

// Shows an HTML file: the file's bytes are read as code page 1252 (the program's reports carry
// no charset) and shown as a page; links, scripts and outside resources are not followed.
class HtmlView : public Control {
public:
    HtmlView(Container& parent, Place place = {});
    // Loads the file at path (a file name as the file system has it); a file that cannot be read
    // shows a German error page.
    void Navigate(const std::u16string& path);
    // The shown page as plain text (code page 1252), for tests.
    std::string PlainText() const;
};

// A file name (bytes of the file system) as UTF-16 and back.
std::u16string FileNameToWide(const std::string& path);
std::string FileNameFromWide(const std::u16string& path);

// Saves what the control shows as a PNG file.
bool SaveScreenshot(const Control& control, const std::string& path);

}  // namespace pf::gui
