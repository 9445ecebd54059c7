/*
 * Builds dialog pages out of Qt widgets from a template and wraps each widget in a control object
 * with an id, byte texts and notifications. CreatePage makes the window, then the controls in
 * template order, then runs OnInitDialog, whose base version moves the members into the controls
 * through DataExchange. Input takes the opposite way: a Qt signal reaches the control's lambda,
 * passes through PropertyPage::Notify and ends in the page's OnNotify. Edits keep the real text
 * themselves and draw it later, sharing one set of waiting edits that FlushPendingDrawing empties.
 * Widgets are held by QPointer, because Qt may delete them together with their parent window.
 */
#include "platform/gui/property_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QTreeWidget>

#include <cmath>
#include <set>

#include "platform/gui/application.h"
#include "platform/gui/qt_access.h"

namespace pf::gui {
namespace {

// The tree stores these values inside the QTreeWidgetItem, so they go away with it. Qt::UserRole +
// 2 is taken too: InsertItem keeps the unaltered text there.
constexpr int kItemDataRole = Qt::UserRole;
constexpr int kItemImageRole = Qt::UserRole + 1;

// While this is empty, ShowPageMessage opens a real box, which blocks until it is answered.
PageMessageHandler g_messageHandler;
// Edits changed since their last Render. The set is allocated once and not freed, so an edit
// destroyed late in the program's shutdown can still take itself out of it.
std::set<EditControl*>& PendingEdits() {
    static auto* pending = new std::set<EditControl*>;
    return *pending;
}

// Converts points to pixels at a fixed 96 dpi, whatever the screen has: 8 points are 8 * 96 / 72 =
// 10.67, rounded to 11 pixels.
QFont DialogFont(const DialogTemplate& dialog) {
    Font font;
    font.name = dialog.fontName;
    font.pixels = static_cast<int>(std::lround(dialog.pointSize * 96.0 / 72.0));
    return MakeQFont(font);
}

// Position and size are rounded separately, so a right edge can lie a pixel off the rounded sum:
// at 8 points x = 1 and cx = 1 give 2 + 2 = 4, while 2 units make 3.
QRect ItemRect(const DialogTemplate& dialog, const DialogItem& item) {
    return QRect(DialogUnitsToPixelsX(dialog, item.x), DialogUnitsToPixelsY(dialog, item.y),
                 DialogUnitsToPixelsX(dialog, item.cx), DialogUnitsToPixelsY(dialog, item.cy));
}

// A text shown on one line (a list entry, a tree item, a one-line edit): control characters
// are drawn as blanks, so that no line break of an outside text shows as one.
QString OneLine(const std::string& text) {
    std::string line = text;
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters. Each byte is replaced in place, so a CR LF becomes two blanks.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return ToQString(line);
}

// A handle is the address of the Qt item itself, so it is valid only as long as that item exists.
QTreeWidgetItem* Node(TreeItem item) { return reinterpret_cast<QTreeWidgetItem*>(item); }
TreeItem Handle(QTreeWidgetItem* item) { return reinterpret_cast<TreeItem>(item); }

// The sentinels of InsertItem, as the class library numbers them.
TreeItem Sentinel(std::intptr_t value) { return reinterpret_cast<TreeItem>(value); }

int CountItems(const QTreeWidgetItem* item) {
    int n = 1;
    for (int i = 0; i < item->childCount(); ++i) n += CountItems(item->child(i));
    return n;
}

}  // namespace

// InsertItem knows TreeRoot as a parent and TreeFirst and TreeLast as a position. The other
// methods treat a non-null handle as a real item and dereference it, so these values must not
// reach them.
TreeItem TreeRoot() { return Sentinel(-0x10000); }
TreeItem TreeFirst() { return Sentinel(-0x0FFFF); }
TreeItem TreeLast() { return Sentinel(-0x0FFFE); }

// An 8-point font has a base width of 6 pixels for 4 units, so 50 units make 75 pixels; at 10
// points the base is 7.5 and the same 50 units make 93.75, rounded to 94.
int DialogUnitsToPixelsX(const DialogTemplate& dialog, int units) {
    const double base = 6.0 * dialog.pointSize / 8.0;
    return static_cast<int>(std::lround(units * base / 4.0));
}

// Here 8 units span the base height, which is 13 pixels at 8 points: 14 units make 22.75, rounded
// to 23.
int DialogUnitsToPixelsY(const DialogTemplate& dialog, int units) {
    const double base = 13.0 * dialog.pointSize / 8.0;
    return static_cast<int>(std::lround(units * base / 8.0));
}

// --- DialogItemWindow ----------------------------------------------------------------------

struct DialogItemWindow::Holder {
    // Turns null by itself when Qt deletes the widget, for instance with its parent, which keeps
    // the destructor from deleting it a second time.
    QPointer<QWidget> widget;
};

// The page must not be null here, since the geometry comes from its template, which therefore has
// to be in place before any control is made.
DialogItemWindow::DialogItemWindow(PropertyPage* page, const DialogItem& item, QWidget* widget)
    : m_page(page), m_id(item.id), m_kind(item.kind), m_holder(std::make_unique<Holder>()) {
    m_holder->widget = widget;
    widget->setObjectName(QStringLiteral("ctl_%1").arg(item.id));
    widget->setGeometry(ItemRect(page->Template(), item));
}

DialogItemWindow::~DialogItemWindow() {
    if (QWidget* w = m_holder->widget.data()) delete w;
}

QWidget* DialogItemWindow::Widget() const { return m_holder->widget.data(); }

void DialogItemWindow::Show(bool show) {
    if (QWidget* w = Widget()) w->setVisible(show);
}

// Reads the control's own flag and not whether it can be seen: a control on a hidden page still
// counts as shown.
bool DialogItemWindow::IsShown() const {
    const QWidget* w = Widget();
    return w && !w->isHidden();
}

void DialogItemWindow::Enable(bool enable) {
    if (QWidget* w = Widget()) w->setEnabled(enable);
}

// Qt sets WA_ForceDisabled on a widget that was disabled itself, not on one that is disabled
// through its parent. QWidget::isEnabled would mix the two.
bool DialogItemWindow::IsEnabled() const {
    const QWidget* w = Widget();
    return w && !w->testAttribute(Qt::WA_ForceDisabled);
}

// List boxes and trees use this version. The text is kept as the window title of a child widget,
// where it is stored but not drawn.
void DialogItemWindow::SetText(const std::string& text) {
    if (QWidget* w = Widget()) w->setWindowTitle(ToQString(text));
}

std::string DialogItemWindow::Text() const {
    const QWidget* w = Widget();
    return w ? FromQString(w->windowTitle()) : std::string();
}

void DialogItemWindow::Notify(DialogNotification code, TreeItem item) {
    if (m_page) m_page->Notify(m_id, code, item);
}

// --- statics and group boxes ---------------------------------------------------------------

StaticControl::StaticControl(PropertyPage* page, const DialogItem& item, QWidget* parent)
    : DialogItemWindow(page, item, new QLabel(parent)) {
    auto* label = static_cast<QLabel*>(Widget());
    // Without this Qt would guess the format, and a text that looks like markup would be rendered
    // as such.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    StaticControl::SetText(item.text);
}

// The bytes are kept as given, so Text returns them without a round trip through QString and still
// works when the widget is gone.
void StaticControl::SetText(const std::string& text) {
    m_text = text;
    if (auto* label = static_cast<QLabel*>(Widget())) label->setText(ToQString(text));
}

std::string StaticControl::Text() const { return m_text; }

GroupBoxControl::GroupBoxControl(PropertyPage* page, const DialogItem& item, QWidget* parent)
    : DialogItemWindow(page, item, new QGroupBox(parent)) {
    // Controls inside the frame are its siblings: it stays below them and takes no input.
    Widget()->setAttribute(Qt::WA_TransparentForMouseEvents);
    GroupBoxControl::SetText(item.text);
}

// Just the drawn title has its control characters blanked; Text returns the original bytes.
void GroupBoxControl::SetText(const std::string& text) {
    m_text = text;
    if (auto* box = static_cast<QGroupBox*>(Widget())) box->setTitle(OneLine(text));
}

std::string GroupBoxControl::Text() const { return m_text; }

// --- edits ---------------------------------------------------------------------------------

EditControl::EditControl(PropertyPage* page, const DialogItem& item, QWidget* parent, bool multiLine)
    : DialogItemWindow(page, item,
                       multiLine ? static_cast<QWidget*>(new QPlainTextEdit(parent)) : static_cast<QWidget*>(new QLineEdit(parent))),
      m_multiLine(multiLine) {
    if (multiLine) {
        auto* edit = static_cast<QPlainTextEdit*>(Widget());
        // Lines break only where Render puts a break, so a long line scrolls sideways.
        edit->setLineWrapMode(QPlainTextEdit::NoWrap);
        edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit->setUndoRedoEnabled(false);
    }
    m_text = item.text;
    // Drawn at once and not scheduled, so a new edit shows its template text before the event loop
    // runs.
    Render();
}

// FlushPendingDrawing would otherwise call an edit that no longer exists.
EditControl::~EditControl() { PendingEdits().erase(this); }

void EditControl::SetText(const std::string& text) {
    m_text = text;
    // The old offsets may lie behind the end of the new text, and ReplaceSel uses them without
    // checking.
    m_selStart = m_selEnd = 0;
    ScheduleRender();
}

// The two Qt classes share no base with setReadOnly, hence the two casts. SetText and ReplaceSel
// keep working on a read-only edit, because they change m_text and not the widget.
void EditControl::SetReadOnly(bool readOnly) {
    m_readOnly = readOnly;
    if (QWidget* w = Widget()) {
        if (m_multiLine)
            static_cast<QPlainTextEdit*>(w)->setReadOnly(readOnly);
        else
            static_cast<QLineEdit*>(w)->setReadOnly(readOnly);
    }
}

// Keeps m_selStart <= m_selEnd <= m_text.size(), which ReplaceSel and Copy rely on. With 10 bytes
// of text, (0, -1) selects 0 to 10, (8, 3) becomes 3 to 8, and (50, 60) becomes 10 to 10, the
// place for appending. Nothing is drawn here; the widget's caret follows at the next Render.
void EditControl::SetSel(int start, int end) {
    const std::size_t size = m_text.size();
    // A start of -1 takes the selection away (the caret stays where it was).
    if (start < 0) {
        m_selStart = m_selEnd;
        return;
    }
    std::size_t s = static_cast<std::size_t>(start);
    std::size_t e = end < 0 ? size : static_cast<std::size_t>(end);
    if (s > size) s = size;
    if (e > size) e = size;
    if (s > e) std::swap(s, e);
    m_selStart = s;
    m_selEnd = e;
}

void EditControl::GetSel(int* start, int* end) const {
    if (start) *start = static_cast<int>(m_selStart);
    if (end) *end = static_cast<int>(m_selEnd);
}

// An empty selection makes this an insertion. In "abcdef" with 2 to 4 selected, "XYZ" gives
// "abXYZef" with the caret at 5, so repeated calls append piece after piece.
void EditControl::ReplaceSel(const std::string& text) {
    m_text.replace(m_selStart, m_selEnd - m_selStart, text);
    m_selStart = m_selEnd = m_selStart + text.size();
    ScheduleRender();
}

// Takes the bytes from m_text, so line breaks are copied as CR LF and not as the window shows
// them. An empty selection leaves the clipboard as it is.
void EditControl::Copy() {
    if (m_selEnd > m_selStart) SetClipboardText(m_text.substr(m_selStart, m_selEnd - m_selStart));
}

// The scroll is only noted, because the caret may stand in text that the widget does not have yet;
// Render carries it out after placing the caret.
void EditControl::ScrollCaret() {
    m_scrollPending = true;
    ScheduleRender();
}

// The timer already started stays alive, but finds m_renderPending cleared and does nothing.
void EditControl::FlushDisplay() {
    if (m_renderPending) Render();
}

void EditControl::ScheduleRender() {
    if (m_renderPending) return;
    m_renderPending = true;
    PendingEdits().insert(this);
    if (QWidget* w = Widget()) {
        // Many small changes in a row (a file read piece by piece) are drawn once.
        QTimer::singleShot(0, w, [this] {
            if (m_renderPending) Render();
        });
    }
}

void EditControl::Render() {
    // Both marks are cleared before the check for the widget, so an edit whose widget is gone does
    // not stay in the set.
    m_renderPending = false;
    PendingEdits().erase(this);
    QWidget* w = Widget();
    if (!w) return;
    if (!m_multiLine) {
        static_cast<QLineEdit*>(w)->setText(OneLine(m_text));
        // setText leaves the cursor at the end, which would scroll a long text so that its
        // beginning is out of sight.
        static_cast<QLineEdit*>(w)->setCursorPosition(0);
        return;
    }
    // A multi-line edit breaks its lines at CR LF; a lone CR or LF is no line break.
    std::string shown;
    shown.reserve(m_text.size());
    // Each CR LF shrinks to one LF, so the caret offset has to be translated on the way: in
    // "ab\r\ncd" an m_selEnd of 4 becomes 3 in "ab\ncd". Code page 1252 has one byte per
    // character, so the byte count serves as the cursor position in the QString.
    int caret = 0;
    for (std::size_t i = 0; i < m_text.size(); ++i) {
        if (i == m_selEnd) caret = static_cast<int>(shown.size());
        const char c = m_text[i];
        if (c == '\r' && i + 1 < m_text.size() && m_text[i + 1] == '\n') {
            shown.push_back('\n');
            // The loop skips the LF's own index, so a caret between CR and LF is caught here and
            // put before the break: with "ab\r\ncd" and an m_selEnd of 3 it becomes 2.
            if (i + 1 == m_selEnd) caret = static_cast<int>(shown.size()) - 1;
            ++i;
        } else if (c == '\r' || c == '\n') {
            shown.push_back(' ');
        } else {
            shown.push_back(c);
        }
    }
    // The loop ends before the index behind the last byte, so a caret at the end of the text, or
    // in an empty text, is set here.
    if (m_selEnd >= m_text.size()) caret = static_cast<int>(shown.size());
    auto* edit = static_cast<QPlainTextEdit*>(w);
    // Replaces the whole document and puts the cursor back to the start, so the caret has to be
    // set afterwards.
    edit->setPlainText(ToQString(shown));
    QTextCursor cursor = edit->textCursor();
    cursor.setPosition(caret);
    edit->setTextCursor(cursor);
    if (m_scrollPending) edit->ensureCursorVisible();
    m_scrollPending = false;
}

// Reads the widget and not m_text: a scheduled change is missing until the timer or FlushDisplay
// has drawn it.
std::string EditControl::ShownText() const {
    const QWidget* w = Widget();
    if (!w) return std::string();
    return FromQString(m_multiLine ? static_cast<const QPlainTextEdit*>(w)->toPlainText()
                                   : static_cast<const QLineEdit*>(w)->text());
}

// --- buttons -------------------------------------------------------------------------------

ButtonControl::ButtonControl(PropertyPage* page, const DialogItem& item, QWidget* parent, bool checkBox)
    : DialogItemWindow(page, item,
                       checkBox ? static_cast<QWidget*>(new QCheckBox(parent)) : static_cast<QWidget*>(new QPushButton(parent))),
      m_checkBox(checkBox) {
    if (checkBox) {
        auto* box = static_cast<QCheckBox*>(Widget());
        box->setTristate(true);
        // The page's check boxes only show values.
        box->setEnabled(false);
    } else {
        // The connection ends with the widget, which is deleted no later than the base destructor,
        // so it does not outlive this object. Check boxes are not connected and send nothing.
        QObject::connect(static_cast<QPushButton*>(Widget()), &QPushButton::clicked,
                         [this] { Notify(DialogNotification::Clicked); });
    }
    ButtonControl::SetText(item.text);
}

// QAbstractButton is the common base of both widgets, so one cast serves. In a button's text Qt
// takes an ampersand as the mark of the shortcut letter.
void ButtonControl::SetText(const std::string& text) {
    m_text = text;
    if (QWidget* w = Widget()) static_cast<QAbstractButton*>(w)->setText(OneLine(text));
}

std::string ButtonControl::Text() const { return m_text; }

// A state other than 1 and 2 clears the box. The check for a push button has to come first, as its
// widget is no QCheckBox and the cast would be wrong.
void ButtonControl::SetCheck(int state) {
    if (!m_checkBox) return;
    if (auto* box = static_cast<QCheckBox*>(Widget()))
        box->setCheckState(state == 1 ? Qt::Checked : state == 2 ? Qt::PartiallyChecked : Qt::Unchecked);
}

int ButtonControl::Check() const {
    const auto* box = m_checkBox ? static_cast<const QCheckBox*>(Widget()) : nullptr;
    if (!box) return 0;
    switch (box->checkState()) {
        case Qt::Checked: return 1;
        case Qt::PartiallyChecked: return 2;
        default: return 0;
    }
}

void ButtonControl::Click() {
    QWidget* w = Widget();
    // isVisibleTo asks whether the button would be seen if its top-level window were shown, so a
    // click also works while that window is not on the screen. isEnabled also counts a disabled
    // parent.
    if (!w || m_checkBox || !w->isVisibleTo(w->window()) || !w->isEnabled()) return;
    static_cast<QPushButton*>(w)->click();
}

// --- list boxes ----------------------------------------------------------------------------

ListBoxControl::ListBoxControl(PropertyPage* page, const DialogItem& item, QWidget* parent)
    : DialogItemWindow(page, item, new QListWidget(parent)) {
    auto* list = static_cast<QListWidget*>(Widget());
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Qt emits this signal for changes by the program too; m_programmatic is what tells them apart
    // from the user's.
    QObject::connect(list, &QListWidget::currentRowChanged, [this](int) {
        if (!m_programmatic) Notify(DialogNotification::SelectionChanged);
    });
}

// m_items and the widget's rows must keep the same order, since one index is used for both. An
// index out of range means the end: with 3 entries both -1 and 7 insert at 3.
int ListBoxControl::InsertString(int index, const std::string& text) {
    if (index < 0 || index > Count()) index = Count();
    m_items.insert(m_items.begin() + index, Entry{text, 0});
    if (auto* list = static_cast<QListWidget*>(Widget())) {
        m_programmatic = true;
        list->insertItem(index, OneLine(text));
        m_programmatic = false;
    }
    return index;
}

int ListBoxControl::DeleteString(int index) {
    if (index < 0 || index >= Count()) return -1;
    m_items.erase(m_items.begin() + index);
    if (auto* list = static_cast<QListWidget*>(Widget())) {
        m_programmatic = true;
        // takeItem removes the row but hands its item to the caller, who has to delete it. If this
        // was the current row, Qt may move the selection to another one, and the page is not
        // notified of that.
        delete list->takeItem(index);
        m_programmatic = false;
    }
    return Count();
}

void ListBoxControl::ResetContent() {
    m_items.clear();
    if (auto* list = static_cast<QListWidget*>(Widget())) {
        m_programmatic = true;
        list->clear();
        m_programmatic = false;
    }
}

// Comes from m_items, so the text has its control characters, which the drawn row shows as blanks.
std::string ListBoxControl::ItemText(int index) const {
    return index >= 0 && index < Count() ? m_items[static_cast<std::size_t>(index)].text : std::string();
}

bool ListBoxControl::SetItemData(int index, std::uintptr_t data) {
    if (index < 0 || index >= Count()) return false;
    m_items[static_cast<std::size_t>(index)].data = data;
    return true;
}

// Since 0 may also be stored data, it does not prove that the entry is missing.
std::uintptr_t ListBoxControl::ItemData(int index) const {
    return index >= 0 && index < Count() ? m_items[static_cast<std::size_t>(index)].data : 0;
}

// An index without an entry, such as -1, takes the selection away.
void ListBoxControl::SetCurSel(int index) {
    auto* list = static_cast<QListWidget*>(Widget());
    if (!list) return;
    m_programmatic = true;
    list->setCurrentRow(index >= 0 && index < Count() ? index : -1);
    m_programmatic = false;
}

int ListBoxControl::CurSel() const {
    const auto* list = static_cast<const QListWidget*>(Widget());
    return list ? list->currentRow() : -1;
}

// Leaves m_programmatic unset, so the signal reaches the page. Choosing the row that is already
// current changes nothing and notifies nobody.
void ListBoxControl::UserSelect(int index) {
    if (auto* list = static_cast<QListWidget*>(Widget())) list->setCurrentRow(index);
}

// --- trees ---------------------------------------------------------------------------------

TreeControl::TreeControl(PropertyPage* page, const DialogItem& item, QWidget* parent)
    : DialogItemWindow(page, item, new QTreeWidget(parent)) {
    auto* tree = static_cast<QTreeWidget*>(Widget());
    tree->setHeaderHidden(true);
    tree->setColumnCount(1);
    tree->setRootIsDecorated(true);
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    // Unlike the list box, selections by the program are reported as well. A null current item, as
    // when the selection is taken away, is not.
    QObject::connect(tree, &QTreeWidget::currentItemChanged, [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
        if (!m_deleting && current) Notify(DialogNotification::SelectionChanged, Handle(current));
    });
}

// Only the pointer is kept, and InsertItem reads through it later, so the list must outlive its
// use here or be replaced, by null if need be.
void TreeControl::SetImageList(const ImageList* images) {
    m_images = images;
    auto* tree = static_cast<QTreeWidget*>(Widget());
    if (!tree) return;
    if (images) tree->setIconSize(QSize(images->Width(), images->Height()));
    // Items made before take their pictures from the new list.
    std::vector<QTreeWidgetItem*> stack;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) stack.push_back(tree->topLevelItem(i));
    // Visits the items with a stack of its own; their order does not matter, as each one finds its
    // picture by the index stored in it.
    while (!stack.empty()) {
        QTreeWidgetItem* node = stack.back();
        stack.pop_back();
        const int image = node->data(0, kItemImageRole).toInt();
        node->setIcon(0, images ? QIcon(QPixmap::fromImage(NativeImage(images->At(image)))) : QIcon());
        for (int i = 0; i < node->childCount(); ++i) stack.push_back(node->child(i));
    }
}

// The selectedImage argument has no effect: an item shows the same picture whether selected or
// not. The handle stays valid until the item is deleted, for instance by DeleteAllItems.
TreeItem TreeControl::InsertItem(const std::string& text, int image, int /*selectedImage*/, TreeItem parent, TreeItem after) {
    auto* tree = static_cast<QTreeWidget*>(Widget());
    if (!tree) return nullptr;
    // Made without a parent, because the Qt constructors that take one also append the item there,
    // while its place is worked out below.
    auto* node = new QTreeWidgetItem;
    node->setText(0, OneLine(text));
    // Column 0 holds the one-line form, so the full text is kept apart for ItemText.
    node->setData(0, Qt::UserRole + 2, ToQString(text));
    node->setData(0, kItemDataRole, QVariant::fromValue<quintptr>(0));
    node->setData(0, kItemImageRole, image);
    if (m_images) node->setIcon(0, QIcon(QPixmap::fromImage(NativeImage(m_images->At(image)))));
    QTreeWidgetItem* under = parent == TreeRoot() || !parent ? nullptr : Node(parent);
    const int count = under ? under->childCount() : tree->topLevelItemCount();
    int index = count;
    if (after == TreeFirst()) {
        index = 0;
    } else if (after != TreeLast() && after) {
        // The new item goes right behind the given one: after child 1 of 4 the index is 2. An item
        // that is no child of this parent gives -1, and the new one goes to the end.
        const int at = under ? under->indexOfChild(Node(after)) : tree->indexOfTopLevelItem(Node(after));
        index = at >= 0 ? at + 1 : count;
    }
    if (under)
        under->insertChild(index, node);
    else
        tree->insertTopLevelItem(index, node);
    return Handle(node);
}

void TreeControl::SetItemData(TreeItem item, std::uintptr_t data) {
    if (item) Node(item)->setData(0, kItemDataRole, QVariant::fromValue<quintptr>(data));
}

std::uintptr_t TreeControl::ItemData(TreeItem item) const {
    return item ? static_cast<std::uintptr_t>(Node(item)->data(0, kItemDataRole).value<quintptr>()) : 0;
}

std::string TreeControl::ItemText(TreeItem item) const {
    return item ? FromQString(Node(item)->data(0, Qt::UserRole + 2).toString()) : std::string();
}

int TreeControl::ItemImage(TreeItem item) const { return item ? Node(item)->data(0, kItemImageRole).toInt() : -1; }

TreeItem TreeControl::RootItem() const {
    const auto* tree = static_cast<const QTreeWidget*>(Widget());
    return tree && tree->topLevelItemCount() > 0 ? Handle(tree->topLevelItem(0)) : nullptr;
}

// Null stands for the level above the top items, so a walk over the whole tree can begin with a
// null handle.
TreeItem TreeControl::ChildItem(TreeItem item) const {
    if (!item) return RootItem();
    QTreeWidgetItem* node = Node(item);
    return node->childCount() > 0 ? Handle(node->child(0)) : nullptr;
}

TreeItem TreeControl::NextSiblingItem(TreeItem item) const {
    if (!item) return nullptr;
    QTreeWidgetItem* node = Node(item);
    // Qt reports no parent for a top-level item, so its siblings have to be looked up in the tree
    // widget.
    if (QTreeWidgetItem* parent = node->parent()) {
        const int i = parent->indexOfChild(node);
        return i + 1 < parent->childCount() ? Handle(parent->child(i + 1)) : nullptr;
    }
    const auto* tree = static_cast<const QTreeWidget*>(Widget());
    if (!tree) return nullptr;
    const int i = tree->indexOfTopLevelItem(node);
    return i >= 0 && i + 1 < tree->topLevelItemCount() ? Handle(tree->topLevelItem(i + 1)) : nullptr;
}

TreeItem TreeControl::ParentItem(TreeItem item) const { return item ? Handle(Node(item)->parent()) : nullptr; }

bool TreeControl::ItemHasChildren(TreeItem item) const { return item && Node(item)->childCount() > 0; }

void TreeControl::Expand(TreeItem item) {
    if (item) Node(item)->setExpanded(true);
}

bool TreeControl::IsExpanded(TreeItem item) const { return item && Node(item)->isExpanded(); }

void TreeControl::SelectItem(TreeItem item) {
    auto* tree = static_cast<QTreeWidget*>(Widget());
    if (!tree) return;
    // As the system's tree does, the selected item is made visible: its parents open.
    if (item)
        for (QTreeWidgetItem* parent = Node(item)->parent(); parent; parent = parent->parent()) parent->setExpanded(true);
    // When the current item changes, the page's OnNotify runs inside this call. The item is used
    // again right after it, so the handler must leave it in the tree.
    tree->setCurrentItem(item ? Node(item) : nullptr);
    if (item) tree->scrollToItem(Node(item));
}

TreeItem TreeControl::SelectedItem() const {
    const auto* tree = static_cast<const QTreeWidget*>(Widget());
    return tree ? Handle(tree->currentItem()) : nullptr;
}

void TreeControl::DeleteAllItems() {
    auto* tree = static_cast<QTreeWidget*>(Widget());
    if (!tree) return;
    // While the items go, Qt may make one after another the current item; without the flag the
    // page would be told of items about to be deleted.
    m_deleting = true;
    tree->clear();
    m_deleting = false;
}

// Counts the items of all levels, open or closed, by walking the tree on each call.
int TreeControl::Count() const {
    const auto* tree = static_cast<const QTreeWidget*>(Widget());
    if (!tree) return 0;
    int n = 0;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) n += CountItems(tree->topLevelItem(i));
    return n;
}

// --- data exchange -------------------------------------------------------------------------

namespace {
// Item casts dynamically, so an id that belongs to another kind of control gives null just as an
// unknown id does. The page owns the control: after DestroyWindow the member must not be used
// until a new exchange has bound it again.
template <typename T>
void Bind(PropertyPage* page, int id, T*& member) {
    member = page ? page->Item<T>(id) : nullptr;
}
}  // namespace

void DataExchange::Control(int id, StaticControl*& member) { Bind(m_page, id, member); }
void DataExchange::Control(int id, EditControl*& member) { Bind(m_page, id, member); }
void DataExchange::Control(int id, ButtonControl*& member) { Bind(m_page, id, member); }
void DataExchange::Control(int id, ListBoxControl*& member) { Bind(m_page, id, member); }
void DataExchange::Control(int id, TreeControl*& member) { Bind(m_page, id, member); }
void DataExchange::Control(int id, GroupBoxControl*& member) { Bind(m_page, id, member); }

// The direction comes from m_save: true reads the control into value, false writes value into the
// control. An id without a control leaves value as it was.
void DataExchange::Text(int id, std::string& value) {
    DialogItemWindow* item = m_page ? m_page->GetDlgItem(id) : nullptr;
    if (!item) return;
    if (m_save)
        value = item->Text();
    else
        item->SetText(value);
}

// --- the page ------------------------------------------------------------------------------

struct PropertyPage::WindowState {
    QPointer<QWidget> window;
};

PropertyPage::PropertyPage(const DialogTemplate& dialog)
    : m_dialog(dialog), m_window(std::make_unique<WindowState>()) {}

// The controls go first, each deleting its own widget, and then the window. OnDestroy is not run
// from here, only from DestroyWindow.
PropertyPage::~PropertyPage() {
    m_items.clear();
    if (QWidget* w = m_window->window.data()) delete w;
}

bool PropertyPage::CreatePage(QWidget* parent) {
    if (m_window->window) return false;
    auto* window = new QWidget(parent);
    window->setObjectName(QStringLiteral("page"));
    // Set before the controls are made, so that they inherit the font to which the dialog units
    // are scaled.
    window->setFont(DialogFont(m_dialog));
    window->setFixedSize(DialogUnitsToPixelsX(m_dialog, m_dialog.cx), DialogUnitsToPixelsY(m_dialog, m_dialog.cy));
    // Has to be stored before OnInitDialog, since UpdateData does nothing without a window.
    m_window->window = window;
    // Qt stacks later siblings above earlier ones, so the order of the template becomes the
    // z-order.
    for (const DialogItem& item : m_dialog.items) {
        std::unique_ptr<DialogItemWindow> control;
        switch (item.kind) {
            case DialogItemKind::GroupBox: control = std::make_unique<GroupBoxControl>(this, item, window); break;
            case DialogItemKind::Static: control = std::make_unique<StaticControl>(this, item, window); break;
            case DialogItemKind::Edit: control = std::make_unique<EditControl>(this, item, window, false); break;
            case DialogItemKind::MultiLineEdit: control = std::make_unique<EditControl>(this, item, window, true); break;
            case DialogItemKind::CheckBox: control = std::make_unique<ButtonControl>(this, item, window, true); break;
            case DialogItemKind::PushButton: control = std::make_unique<ButtonControl>(this, item, window, false); break;
            case DialogItemKind::ListBox: control = std::make_unique<ListBoxControl>(this, item, window); break;
            case DialogItemKind::Tree: control = std::make_unique<TreeControl>(this, item, window); break;
        }
        m_items.push_back(std::move(control));
    }
    window->show();
    // A failure leaves the window and its controls in place until DestroyWindow or the destructor
    // removes them.
    if (!OnInitDialog()) return false;
    return true;
}

void PropertyPage::DestroyWindow() {
    if (!m_window->window) return;
    // Runs while the window and the controls still exist, so an override can still read them.
    OnDestroy();
    m_items.clear();
    delete m_window->window.data();
    m_window->window = nullptr;
}

bool PropertyPage::HasWindow() const { return m_window->window != nullptr; }

QWidget* PropertyPage::Window() const { return m_window->window.data(); }

// The flag alone is not enough: with a null m_pspTitle the caption is used all the same.
std::string PropertyPage::SheetTitle() const {
    if ((m_pspFlags & kPspUseTitle) && m_pspTitle) return m_pspTitle;
    return m_dialog.caption;
}

// The first match in template order wins, so a later control with the same id cannot be reached
// this way.
DialogItemWindow* PropertyPage::GetDlgItem(int id) const {
    for (const auto& item : m_items)
        if (item->Id() == id) return item.get();
    return nullptr;
}

bool PropertyPage::UpdateData(bool saveAndValidate) {
    if (!HasWindow()) return false;
    DataExchange exchange(this, saveAndValidate);
    DoDataExchange(exchange);
    return true;
}

// An override that leaves out this call also leaves its control members unbound, since
// DoDataExchange is what binds them.
bool PropertyPage::OnInitDialog() {
    UpdateData(false);
    return true;
}

// What OnNotify returns is dropped, so it makes no difference here whether the notification was
// handled.
void PropertyPage::Notify(int id, DialogNotification code, TreeItem item) {
    Application::Guarded([&] { OnNotify(id, code, item); });
}

// --- message boxes, clipboard, pictures ----------------------------------------------------

MessageAnswer ShowPageMessage(const PageMessage& message) {
    if (g_messageHandler) return g_messageHandler(message);
    // A page without a window gives null, and the box then opens without an owner.
    QWidget* owner = message.owner ? message.owner->Window() : nullptr;
    QMessageBox box(owner);
    switch (message.icon) {
        case MessageIcon::None: box.setIcon(QMessageBox::NoIcon); break;
        case MessageIcon::Exclamation: box.setIcon(QMessageBox::Warning); break;
        case MessageIcon::Information: box.setIcon(QMessageBox::Information); break;
        case MessageIcon::Error: box.setIcon(QMessageBox::Critical); break;
    }
    box.setWindowTitle(ToQString(message.caption));
    box.setTextFormat(Qt::PlainText);
    box.setText(ToQString(message.text));
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    QPushButton* cancel = nullptr;
    if (message.buttons == MessageButtons::OkCancel)
        cancel = box.addButton(QStringLiteral("Abbrechen"), QMessageBox::RejectRole);
    box.setDefaultButton(ok);
    // Escape or closing the box counts as Cancel where there is such a button, and otherwise as
    // OK.
    box.setEscapeButton(cancel ? cancel : ok);
    box.exec();
    return box.clickedButton() == ok || !cancel ? MessageAnswer::Ok : MessageAnswer::Cancel;
}

void SetPageMessageHandlerForTest(PageMessageHandler handler) { g_messageHandler = std::move(handler); }

void SetClipboardText(const std::string& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(ToQString(text));
}

std::string ClipboardText() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    return clipboard ? FromQString(clipboard->text()) : std::string();
}

void FlushPendingDrawing() {
    // Works on a copy, because each Render erases its edit from the shared set, which would upset
    // a loop over the set itself.
    const std::set<EditControl*> pending = PendingEdits();
    for (EditControl* edit : pending) edit->FlushDisplay();
    // Lets Qt carry out the repaints that were just requested. Other waiting events are delivered
    // too, so page handlers may run inside this call.
    QCoreApplication::processEvents();
}

bool SavePageScreenshot(const PropertyPage& page, const std::string& path) {
    FlushPendingDrawing();
    QWidget* w = page.Window();
    // The path is read in the system's local 8-bit encoding. False means that the page has no
    // window or that the file could not be written.
    return w && w->grab().save(QString::fromLocal8Bit(path.c_str()), "PNG");
}

}  // namespace pf::gui
