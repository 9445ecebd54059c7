/*
 * Puts a small set of GUI controls on top of Qt widgets, so that forms deal with Control objects
 * while each Qt widget sits in its control's handle. A constructor builds the widget, Attach
 * stores it in the handle and has the parent container place it, and a container then names the
 * body its own children go to with SetBody. Later calls fetch the widget through NativeWidget and
 * test it for null before they touch it. Memo and ListView also keep the caller's texts
 * themselves, so what is read back is what was passed in, not what the widget shows. Clicks and
 * selection changes travel the other way, from Qt signals through Application::Guarded to the
 * handlers the form has set.
 */
#include "platform/gui/controls.h"

#include <QBoxLayout>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLinearGradient>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QTextBrowser>

#include "platform/gui/application.h"
#include "platform/gui/form.h"
#include "platform/gui/qt_access.h"
#include "platform/text/cp1252.h"

namespace pf::gui {
namespace {

QColor ToQColor(Color c) { return QColor(c.r, c.g, c.b, c.a); }

Qt::Alignment ToQt(LayoutAlign align) {
    switch (align) {
        // No alignment flag at all makes a Qt layout stretch the widget over its whole cell; each
        // of the other values keeps it at its size hint in that direction.
        case LayoutAlign::Fill: return {};
        case LayoutAlign::Left: return Qt::AlignLeft;
        case LayoutAlign::Center: return Qt::AlignHCenter;
        case LayoutAlign::Right: return Qt::AlignRight;
        case LayoutAlign::Top: return Qt::AlignTop;
        case LayoutAlign::Bottom: return Qt::AlignBottom;
    }
    return {};
}

Qt::Alignment ToQt(TextAlign align) {
    switch (align) {
        case TextAlign::Left: return Qt::AlignLeft | Qt::AlignVCenter;
        case TextAlign::Center: return Qt::AlignHCenter | Qt::AlignVCenter;
        case TextAlign::Right: return Qt::AlignRight | Qt::AlignVCenter;
        case TextAlign::TopLeft: return Qt::AlignLeft | Qt::AlignTop;
    }
    return Qt::AlignLeft;
}

QPixmap ToPixmap(const Picture& picture) { return QPixmap::fromImage(NativeImage(picture)); }

// A text shown in one line of a memo or a list: control characters (line breaks among them)
// become '?', so that no outside text splits or forges a line.
std::string OneLine(const std::string& text) {
    std::string line = text;
    // The cast matters where char is signed: a code page 1252 byte such as 0xE4 would be negative
    // there, pass the test for less than 0x20 and turn into '?'. Tabs are replaced as well. One
    // byte goes in for one byte, so the length stays the same.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return line;
}

// A label that draws raised letters when asked to.
class LabelWidget final : public QLabel {
public:
    // A plain field that triggers no repaint; whoever changes it has to call update(), as
    // SetRaised3D does.
    bool raised = false;

protected:
    // Without raised letters QLabel draws as usual. Otherwise the text is drawn three times, in
    // this order: light one pixel up and left, dark one pixel down and right, and last the normal
    // colour in place, which has to come on top to leave only the edges of the other two showing.
    void paintEvent(QPaintEvent* event) override {
        if (!raised) {
            QLabel::paintEvent(event);
            return;
        }
        QPainter painter(this);
        painter.setFont(font());
        const QRect area = contentsRect();
        // QLabel's own drawing is bypassed here, so its alignment and word wrap have to be handed
        // to drawText by hand.
        const int flags = static_cast<int>(alignment()) | (wordWrap() ? Qt::TextWordWrap : 0);
        painter.setPen(palette().color(QPalette::Light));
        painter.drawText(area.translated(-1, -1), flags, text());
        painter.setPen(palette().color(QPalette::Dark));
        painter.drawText(area.translated(1, 1), flags, text());
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(area, flags, text());
    }
};

// The caption bar of a framed panel.
class CaptionBar final : public QWidget {
public:
    QString caption;

    // Measured with the same bold font that paintEvent draws with. The 16 pixels of width are the
    // 8 pixel insets that paintEvent leaves on the left and on the right; a caption 100 pixels
    // wide asks for 116. Change both places together.
    QSize sizeHint() const override {
        QFont bold = font();
        bold.setBold(true);
        return QSize(QFontMetrics(bold).horizontalAdvance(caption) + 16, QFontMetrics(bold).height() + 8);
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, QColor(0x3A, 0x6E, 0xA5));
        gradient.setColorAt(1, QColor(0x1F, 0x4A, 0x7E));
        painter.fillRect(rect(), gradient);
        QFont bold = font();
        bold.setBold(true);
        painter.setFont(bold);
        painter.setPen(Qt::white);
        painter.drawText(rect().adjusted(8, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter, caption);
    }
};

// Reports nothing outside the page: no file, image or style sheet that a report names is read.
class ReportBrowser final : public QTextBrowser {
public:
    // QTextBrowser asks here for whatever a page refers to, and an empty QVariant means there is
    // nothing to load. Navigate is not affected, as it reads its file itself and passes the text
    // to setHtml.
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

// Reports larger than this are not a report of ours.
constexpr qint64 kMaxReportBytes = 16 * 1024 * 1024;

}  // namespace

// --- Control -------------------------------------------------------------------------------

Control::Control() : m_handle(std::make_unique<Handle>()) {}

// Deleting a widget also deletes its child widgets. The handle therefore has to yield null for a
// widget that already went with its parent, or it would be deleted twice.
Control::~Control() {
    if (QWidget* widget = m_handle->widget.data()) delete widget;
}

// The handle is filled first, so that the constructors can use the control's own methods once this
// returns. A control without a parent, or whose parent has no body yet, keeps a widget that is in
// no layout.
void Control::Attach(Container* parent, QWidget* widget, Place place) {
    m_handle->widget = widget;
    if (parent && parent->Body()) {
        // A box or grid layout would set the parent by itself, but with Layout::None Adopt only
        // moves the widget, and this call alone makes it a child of the body.
        widget->setParent(parent->Body());
        parent->Adopt(widget, place);
    }
}

void Control::SetVisible(bool visible) {
    if (QWidget* w = NativeWidget(*this)) w->setVisible(visible);
}

bool Control::Visible() const {
    const QWidget* w = NativeWidget(*this);
    // isHidden is the widget's own flag; isVisible would also be false whenever a container or the
    // window is not shown.
    return w && !w->isHidden();
}

void Control::SetEnabled(bool enabled) {
    if (QWidget* w = NativeWidget(*this)) w->setEnabled(enabled);
}

bool Control::Enabled() const {
    const QWidget* w = NativeWidget(*this);
    // Qt sets this attribute only when the widget itself was disabled. isEnabled would also be
    // false for an enabled control in a disabled container.
    return w && !w->testAttribute(Qt::WA_ForceDisabled);
}

bool Control::CanFocus() const {
    const QWidget* w = NativeWidget(*this);
    if (!w || w->focusPolicy() == Qt::NoFocus) return false;
    // Walks from the control up to and including its window, testing the own flags of each widget
    // on the way. An enabled button in a disabled group box thus gives false here although
    // Enabled() gives true.
    for (const QWidget* p = w; p; p = p->isWindow() ? nullptr : p->parentWidget())
        if (p->isHidden() || p->testAttribute(Qt::WA_ForceDisabled)) return false;
    return true;
}

void Control::SetFocus() {
    if (QWidget* w = NativeWidget(*this)) w->setFocus(Qt::OtherFocusReason);
}

bool Control::Focused() const {
    const QWidget* w = NativeWidget(*this);
    // Asks which widget holds the focus within its window, so the answer stays true while another
    // window is the active one; hasFocus would not.
    return w && w->window()->focusWidget() == w;
}

void Control::SetFont(const Font& font) {
    if (QWidget* w = NativeWidget(*this)) w->setFont(MakeQFont(font));
}

void Control::SetTextColor(Color color) {
    if (QWidget* w = NativeWidget(*this)) {
        QPalette p = w->palette();
        // Labels draw with WindowText, text boxes and lists with Text. Both are set so that one
        // method serves all kinds of control.
        p.setColor(QPalette::WindowText, ToQColor(color));
        p.setColor(QPalette::Text, ToQColor(color));
        w->setPalette(p);
    }
}

void Control::SetBackground(Color color) {
    if (QWidget* w = NativeWidget(*this)) {
        QPalette p = w->palette();
        p.setColor(QPalette::Window, ToQColor(color));
        p.setColor(QPalette::Base, ToQColor(color));
        w->setPalette(p);
        // A plain child widget does not paint its Window colour by itself; without this the new
        // background would not show on a label or panel.
        w->setAutoFillBackground(true);
    }
}

void Control::SetFixedSize(int width, int height) {
    if (QWidget* w = NativeWidget(*this)) w->setFixedSize(width, height);
}

void Control::SetFixedWidth(int width) {
    if (QWidget* w = NativeWidget(*this)) w->setFixedWidth(width);
}

void Control::SetFixedHeight(int height) {
    if (QWidget* w = NativeWidget(*this)) w->setFixedHeight(height);
}

void Control::SetMinimumSize(int width, int height) {
    if (QWidget* w = NativeWidget(*this)) w->setMinimumSize(width, height);
}

void Control::SetName(const std::string& name) {
    if (QWidget* w = NativeWidget(*this)) w->setObjectName(QString::fromStdString(name));
}

std::string Control::Name() const {
    const QWidget* w = NativeWidget(*this);
    return w ? w->objectName().toStdString() : std::string();
}

void Control::Redraw() {
    // repaint draws before it returns, whereas update would wait for the event loop, which does
    // not run while the caller is busy.
    if (QWidget* w = NativeWidget(*this)) w->repaint();
}

// --- Container -----------------------------------------------------------------------------

void Container::SetBody(QWidget* body, Layout layout, int columns) {
    m_body = body;
    m_kind = layout;
    // Adopt divides by this number, so anything below 1 becomes 1.
    m_columns = columns > 0 ? columns : 1;
    switch (layout) {
        // A layout made with the body as its parent installs itself there and is deleted with it,
        // so m_layout is never freed here. For Layout::None it stays null, and the methods that
        // use it test for that.
        case Layout::Vertical: m_layout = new QVBoxLayout(body); break;
        case Layout::Horizontal: m_layout = new QHBoxLayout(body); break;
        case Layout::Grid: m_layout = new QGridLayout(body); break;
        case Layout::None: m_layout = nullptr; break;
    }
    if (m_layout) {
        m_layout->setContentsMargins(0, 0, 0, 0);
        m_layout->setSpacing(4);
    }
}

// Puts a new child into the next free place, so the order in which controls are made decides where
// they appear. Called by Attach, which has already made the child a child of the body.
void Container::Adopt(QWidget* child, Place place) {
    if (!m_layout) {
        child->move(0, 0);
        return;
    }
    if (m_kind == Layout::Grid) {
        auto* grid = static_cast<QGridLayout*>(m_layout);
        // Cells fill row by row. With 2 columns the fifth child finds m_cells at 4 and goes to row
        // 4 / 2 = 2, column 4 % 2 = 0. The stretch in place is not used in a grid.
        grid->addWidget(child, m_cells / m_columns, m_cells % m_columns, ToQt(place.align));
        ++m_cells;
        return;
    }
    // The cast holds because a layout that exists and is not a grid was made by SetBody as a
    // QVBoxLayout or a QHBoxLayout.
    static_cast<QBoxLayout*>(m_layout)->addWidget(child, place.stretch, ToQt(place.align));
}

void Container::SetMargins(int left, int top, int right, int bottom) {
    if (m_layout) m_layout->setContentsMargins(left, top, right, bottom);
}

void Container::SetSpacing(int pixels) {
    if (m_layout) m_layout->setSpacing(pixels);
}

void Container::AddStretch(int stretch) {
    // Only box layouts have stretches and spacings in their sequence; in a grid, or without a
    // layout, the call has no effect and uses up no cell.
    if (m_layout && m_kind != Layout::Grid) static_cast<QBoxLayout*>(m_layout)->addStretch(stretch);
}

void Container::AddSpacing(int pixels) {
    if (m_layout && m_kind != Layout::Grid) static_cast<QBoxLayout*>(m_layout)->addSpacing(pixels);
}

// --- Panels --------------------------------------------------------------------------------

Panel::Panel(Container& parent, Layout layout, Place place, bool raised) {
    auto* frame = new QFrame;
    if (raised) {
        frame->setFrameShape(QFrame::Panel);
        frame->setFrameShadow(QFrame::Raised);
    }
    // SetBody comes after Attach, but before the constructor ends, so that controls made in this
    // panel find a body to go to.
    Attach(&parent, frame, place);
    SetBody(frame, layout);
}

// Disables the whole panel, and with it the controls inside, which Qt blocks along with their
// parent. The palette is changed before the panel is disabled, so it is not drawn greyed in
// between.
void Panel::SetInputEnabled(bool enabled) {
    QWidget* w = NativeWidget(*this);
    if (!w) return;
    if (!enabled) {
        // Drawn as when it takes input: the disabled colours are the active ones.
        QPalette p = w->palette();
        // Copies every colour role, not just the text colours, since child widgets inherit the
        // palette and draw with different roles.
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto r = static_cast<QPalette::ColorRole>(role);
            p.setColor(QPalette::Disabled, r, p.color(QPalette::Active, r));
        }
        w->setPalette(p);
    }
    w->setEnabled(enabled);
}

// Builds a frame that holds the caption bar on top and a white body below. The handle gets the
// frame, so size and visibility apply to the whole panel, while SetBody gets the inner widget, so
// children land below the bar.
FramedPanel::FramedPanel(Container& parent, Layout layout, Place place) {
    auto* frame = new QFrame;
    frame->setFrameShape(QFrame::Box);
    frame->setFrameShadow(QFrame::Plain);
    QPalette p = frame->palette();
    // A plain box frame is drawn in WindowText, so this sets the colour of the border. The body
    // gets its own WindowText below, or its labels would inherit this blue.
    p.setColor(QPalette::WindowText, QColor(0x1F, 0x4A, 0x7E));
    frame->setPalette(p);
    auto* outer = new QVBoxLayout(frame);
    // One pixel on each side keeps the bar and the body from covering the frame line.
    outer->setContentsMargins(1, 1, 1, 1);
    outer->setSpacing(0);
    auto* bar = new CaptionBar;
    // SetCaption and Caption find the bar again by this name, so it has to be the same in all
    // three places.
    bar->setObjectName(QStringLiteral("caption"));
    outer->addWidget(bar);
    auto* body = new QWidget;
    body->setAutoFillBackground(true);
    QPalette bp = body->palette();
    bp.setColor(QPalette::Window, Qt::white);
    bp.setColor(QPalette::WindowText, Qt::black);
    body->setPalette(bp);
    // The stretch of 1 gives the body all the height left over; the bar has none and stays at its
    // hint.
    outer->addWidget(body, 1);
    Attach(&parent, frame, place);
    SetBody(body, layout);
}

void FramedPanel::SetCaption(const std::string& caption) {
    if (QWidget* w = NativeWidget(*this)) {
        // Only direct children are searched, so a framed panel nested in the body cannot supply
        // its own bar.
        auto* bar = w->findChild<CaptionBar*>(QStringLiteral("caption"), Qt::FindDirectChildrenOnly);
        if (bar) {
            bar->caption = ToQString(caption);
            // The size hint depends on the caption, so the layout has to ask for it again; update
            // then redraws the bar even if its size stays the same.
            bar->updateGeometry();
            bar->update();
        }
    }
}

std::string FramedPanel::Caption() const {
    const QWidget* w = NativeWidget(*this);
    const auto* bar = w ? w->findChild<CaptionBar*>(QStringLiteral("caption"), Qt::FindDirectChildrenOnly) : nullptr;
    return bar ? FromQString(bar->caption) : std::string();
}

GroupBox::GroupBox(Container& parent, const std::string& caption, Layout layout, Place place, int columns) {
    auto* box = new QGroupBox(ToQString(caption));
    Attach(&parent, box, place);
    SetBody(box, layout, columns);
    // Has to follow SetBody, which creates the layout and sets its margins to 0.
    SetMargins(8, 4, 8, 8);
}

// --- Labels and pictures -------------------------------------------------------------------

Label::Label(Container& parent, const std::string& text, Place place) {
    auto* label = new LabelWidget;
    // Never read as markup: a label may show names that came from outside.
    label->setTextFormat(Qt::PlainText);
    label->setText(ToQString(text));
    Attach(&parent, label, place);
}

void Label::SetText(const std::string& text) {
    if (auto* w = static_cast<QLabel*>(NativeWidget(*this))) w->setText(ToQString(text));
}

std::string Label::Text() const {
    const auto* w = static_cast<const QLabel*>(NativeWidget(*this));
    return w ? FromQString(w->text()) : std::string();
}

void Label::SetAlignment(TextAlign align) {
    if (auto* w = static_cast<QLabel*>(NativeWidget(*this))) w->setAlignment(ToQt(align));
}

void Label::SetWordWrap(bool wrap) {
    if (auto* w = static_cast<QLabel*>(NativeWidget(*this))) w->setWordWrap(wrap);
}

void Label::SetRaised3D(bool raised) {
    // The cast to LabelWidget is valid because the constructor makes no other kind of widget for a
    // Label.
    if (auto* w = static_cast<LabelWidget*>(NativeWidget(*this))) {
        w->raised = raised;
        w->update();
    }
}

// Puts a picture label and a text label side by side in one box. The image list is kept by pointer
// and used again by SetImageIndex, so it has to outlive the control; it may be null, and then no
// picture is shown.
GlyphLabel::GlyphLabel(Container& parent, const std::string& text, const ImageList* images, int index, Place place)
    : m_images(images), m_index(-1) {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    auto* glyph = new QLabel;
    glyph->setObjectName(QStringLiteral("glyph"));
    // The fixed size holds the place even when no picture is set, so the texts of labels below one
    // another stay aligned. Without an image list it is 16 by 16.
    glyph->setFixedSize(images ? images->Width() : 16, images ? images->Height() : 16);
    auto* caption = new QLabel;
    caption->setObjectName(QStringLiteral("text"));
    caption->setTextFormat(Qt::PlainText);
    caption->setText(ToQString(text));
    row->addWidget(glyph);
    row->addWidget(caption, 1);
    Attach(&parent, box, place);
    // Needs the widget, hence after Attach; until here m_index is -1.
    SetImageIndex(index);
}

void GlyphLabel::SetImageIndex(int index) {
    // The index is kept even when it is out of range and the picture is cleared, so ImageIndex
    // returns what was last set.
    m_index = index;
    QWidget* w = NativeWidget(*this);
    auto* glyph = w ? w->findChild<QLabel*>(QStringLiteral("glyph")) : nullptr;
    if (!glyph) return;
    if (m_images && index >= 0 && index < m_images->Count())
        glyph->setPixmap(ToPixmap(m_images->At(index)));
    else
        glyph->clear();
}

int GlyphLabel::ImageIndex() const { return m_index; }

std::string GlyphLabel::Text() const {
    const QWidget* w = NativeWidget(*this);
    const auto* text = w ? w->findChild<QLabel*>(QStringLiteral("text")) : nullptr;
    return text ? FromQString(text->text()) : std::string();
}

Image::Image(Container& parent, const Picture& picture, Place place) {
    auto* label = new QLabel;
    Attach(&parent, label, place);
    SetPicture(picture);
}

void Image::SetPicture(const Picture& picture) {
    auto* label = static_cast<QLabel*>(NativeWidget(*this));
    if (!label) return;
    label->setPixmap(ToPixmap(picture));
    // The control takes the size of its picture. An empty picture leaves the earlier fixed size as
    // it is, so the layout around it does not collapse.
    if (!picture.Empty()) label->setFixedSize(picture.Width(), picture.Height());
}

// --- Button --------------------------------------------------------------------------------

Button::Button(Container& parent, const std::string& caption, Place place) {
    auto* button = new QPushButton(ToQString(caption));
    // Enter presses the button that has the focus, as on Windows.
    button->setAutoDefault(true);
    Attach(&parent, button, place);
}

void Button::SetCaption(const std::string& caption) {
    if (auto* w = static_cast<QPushButton*>(NativeWidget(*this))) w->setText(ToQString(caption));
}

std::string Button::Caption() const {
    const auto* w = static_cast<const QPushButton*>(NativeWidget(*this));
    return w ? FromQString(w->text()) : std::string();
}

// Without a second picture Qt derives the disabled look from the normal one. The icon size is set
// to that of the normal picture, as Qt would otherwise shrink a larger one to the style's default.
void Button::SetGlyph(const Picture& normal, const Picture* disabled) {
    auto* w = static_cast<QPushButton*>(NativeWidget(*this));
    if (!w) return;
    QIcon icon;
    icon.addPixmap(ToPixmap(normal), QIcon::Normal);
    if (disabled) icon.addPixmap(ToPixmap(*disabled), QIcon::Disabled);
    w->setIcon(icon);
    w->setIconSize(QSize(normal.Width(), normal.Height()));
}

void Button::OnClick(std::function<void()> handler) {
    auto* w = static_cast<QPushButton*>(NativeWidget(*this));
    if (!w) return;
    // Drops the earlier handler, so a second call replaces it and one click does not run both. The
    // Escape shortcut is not touched, since it is connected to its own signal and arrives through
    // Click.
    QObject::disconnect(w, &QPushButton::clicked, nullptr, nullptr);
    QObject::connect(w, &QPushButton::clicked, w, [handler = std::move(handler)] {
        // An empty handler is allowed and leaves the button without an action.
        if (handler) Application::Guarded(handler);
    });
}

void Button::Click() {
    auto* w = static_cast<QPushButton*>(NativeWidget(*this));
    // isHidden looks at the button's own flag, while isEnabled is also false when a container is
    // disabled. click() then emits clicked, so the handler runs as it does for the mouse.
    if (w && !w->isHidden() && w->isEnabled()) w->click();
}

void Button::SetCancel(bool cancel) {
    auto* w = static_cast<QPushButton*>(NativeWidget(*this));
    if (!w) return;
    const QString name = QStringLiteral("cancel");
    // Removing the old shortcut first makes repeated calls harmless: with two shortcuts on Escape
    // in one window Qt reports them as ambiguous and activates neither as usual. Deleting null is
    // allowed when there was none.
    delete w->findChild<QShortcut*>(name, Qt::FindDirectChildrenOnly);
    if (!cancel) return;
    // The button's window is known once the button sits in its form, as it does from its
    // constructor on; the shortcut belongs to the button and goes with it.
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), w);
    shortcut->setObjectName(name);
    // With this context Escape works wherever the focus is in the window, not only on the button.
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, w, [this] { Click(); });
}

// --- Memo ----------------------------------------------------------------------------------

Memo::Memo(Container& parent, Place place) {
    auto* edit = new QPlainTextEdit;
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    Attach(&parent, edit, place);
}

void Memo::Clear() {
    m_lines.clear();
    if (auto* w = static_cast<QPlainTextEdit*>(NativeWidget(*this))) w->clear();
}

// Each call makes one entry in m_lines and one line on screen. "A\nB" is stored unchanged and
// shown as "A?B", so line numbers agree in both. appendPlainText also keeps the text from being
// read as markup.
void Memo::Add(const std::string& line) {
    m_lines.push_back(line);
    if (auto* w = static_cast<QPlainTextEdit*>(NativeWidget(*this))) w->appendPlainText(ToQString(OneLine(line)));
}

int Memo::Count() const { return static_cast<int>(m_lines.size()); }

std::string Memo::Line(int index) const {
    // An index out of range gives an empty string, which looks the same as an empty line; compare
    // with Count() to tell them apart.
    return index >= 0 && index < Count() ? m_lines[static_cast<std::size_t>(index)] : std::string();
}

std::vector<std::string> Memo::Lines() const { return m_lines; }

void Memo::SetReadOnly(bool readOnly) {
    if (auto* w = static_cast<QPlainTextEdit*>(NativeWidget(*this))) w->setReadOnly(readOnly);
}

bool Memo::ReadOnly() const {
    const auto* w = static_cast<const QPlainTextEdit*>(NativeWidget(*this));
    return w && w->isReadOnly();
}

void Memo::SetWordWrap(bool wrap) {
    if (auto* w = static_cast<QPlainTextEdit*>(NativeWidget(*this)))
        w->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

void Memo::SetFlat(bool flat) {
    if (auto* w = static_cast<QPlainTextEdit*>(NativeWidget(*this))) {
        w->setFrameShape(flat ? QFrame::Box : QFrame::StyledPanel);
        w->setFrameShadow(flat ? QFrame::Plain : QFrame::Sunken);
    }
}

void Memo::BeginUpdate() {
    // Calls may be nested: only the first one stops drawing and only the matching last EndUpdate
    // starts it again. After Begin, Begin, End the counter is 1 and drawing is still off.
    if (m_updating++ == 0)
        if (QWidget* w = NativeWidget(*this)) w->setUpdatesEnabled(false);
}

void Memo::EndUpdate() {
    // An EndUpdate without a BeginUpdate is ignored, so the counter cannot go below 0.
    if (m_updating > 0 && --m_updating == 0)
        if (QWidget* w = NativeWidget(*this)) w->setUpdatesEnabled(true);
}

void Memo::ScrollToTop() {
    auto* w = static_cast<QPlainTextEdit*>(NativeWidget(*this));
    if (!w) return;
    // The text cursor moves as well, so that the view and the cursor are both at the first line.
    w->moveCursor(QTextCursor::Start);
    w->verticalScrollBar()->setValue(w->verticalScrollBar()->minimum());
}

// --- ListView ------------------------------------------------------------------------------

ListView::ListView(Container& parent, Place place) {
    auto* list = new QListWidget;
    list->setViewMode(QListView::ListMode);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setIconSize(QSize(16, 16));
    list->setFrameShape(QFrame::Box);
    list->setFrameShadow(QFrame::Plain);
    // Qt then measures one item and takes its size for all of them, so items must not differ in
    // height.
    list->setUniformItemSizes(true);
    Attach(&parent, list, place);
    // The widget is the one source of selection changes: mouse, keyboard and SetSelected all
    // arrive at SelectionChanged through this signal.
    QObject::connect(list, &QListWidget::itemSelectionChanged, list, [this] {
        Application::Guarded([this] { SelectionChanged(); });
    });
}

// Set the images before adding items: an item added without an image list gets no icon until
// SetImageIndex is called for it. The list is kept by pointer and has to outlive its use here.
void ListView::SetImages(const ImageList* images) {
    m_images = images;
    if (auto* w = static_cast<QListWidget*>(NativeWidget(*this)))
        if (images) w->setIconSize(QSize(images->Width(), images->Height()));
}

void ListView::Clear() {
    m_items.clear();
    m_selected = -1;
    if (auto* w = static_cast<QListWidget*>(NativeWidget(*this))) {
        // The reset is done by hand above, so the widget's signal is held back and the select
        // handler is not called for an item that no longer exists.
        const QSignalBlocker block(w);
        w->clear();
    }
}

// Entries in m_items and rows of the widget are added together, so an index means the same in
// both. Sorting or moving rows in the widget alone would break that. The returned index is the new
// item's; data is only stored, never freed.
int ListView::AddItem(const std::string& caption, int imageIndex, void* data) {
    m_items.push_back({caption, imageIndex, data});
    if (auto* w = static_cast<QListWidget*>(NativeWidget(*this))) {
        auto* item = new QListWidgetItem(ToQString(OneLine(caption)));
        if (m_images) item->setIcon(QIcon(ToPixmap(m_images->At(imageIndex))));
        const QSignalBlocker block(w);
        w->addItem(item);
    }
    return Count() - 1;
}

int ListView::Count() const { return static_cast<int>(m_items.size()); }

std::string ListView::Caption(int index) const {
    return index >= 0 && index < Count() ? m_items[static_cast<std::size_t>(index)].caption : std::string();
}

void* ListView::Data(int index) const {
    return index >= 0 && index < Count() ? m_items[static_cast<std::size_t>(index)].data : nullptr;
}

int ListView::ImageIndex(int index) const {
    return index >= 0 && index < Count() ? m_items[static_cast<std::size_t>(index)].image : -1;
}

void ListView::SetImageIndex(int index, int imageIndex) {
    if (index < 0 || index >= Count()) return;
    m_items[static_cast<std::size_t>(index)].image = imageIndex;
    auto* w = static_cast<QListWidget*>(NativeWidget(*this));
    // item() gives null for a row that does not exist, so the icon is set only if the widget has
    // the row.
    if (QListWidgetItem* item = w ? w->item(index) : nullptr)
        item->setIcon(m_images ? QIcon(ToPixmap(m_images->At(imageIndex))) : QIcon());
}

void ListView::RedrawItem(int index) {
    auto* w = static_cast<QListWidget*>(NativeWidget(*this));
    // The items are painted on the viewport, not on the list widget itself, and visualItemRect is
    // in its coordinates.
    if (QListWidgetItem* item = w ? w->item(index) : nullptr) w->viewport()->update(w->visualItemRect(item));
}

int ListView::Selected() const { return m_selected; }

// Does not set m_selected itself. The widget emits its signal during the call, and
// SelectionChanged then records the new index and tells the handler. Selecting the item that is
// already selected changes nothing and calls no handler.
void ListView::SetSelected(int index) {
    auto* w = static_cast<QListWidget*>(NativeWidget(*this));
    if (!w) return;
    if (index < 0 || index >= Count())
        w->clearSelection();
    else
        w->setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
}

void ListView::OnSelectItem(std::function<void(int, bool)> handler) { m_onSelect = std::move(handler); }

void ListView::SelectionChanged() {
    auto* w = static_cast<QListWidget*>(NativeWidget(*this));
    int now = -1;
    if (w) {
        const QList<QListWidgetItem*> selected = w->selectedItems();
        if (!selected.isEmpty()) now = w->row(selected.front());
    }
    // Keeps the handler from being called twice for the same state.
    if (now == m_selected) return;
    const int before = m_selected;
    // Stored before the handler runs, so Selected() already gives the new item inside it. Going
    // from item 2 to 5 calls (2, false) and then (5, true); going from none to 3 calls only (3,
    // true).
    m_selected = now;
    if (!m_onSelect) return;
    if (before >= 0) m_onSelect(before, false);
    if (now >= 0) m_onSelect(now, true);
}

// --- PageHost ------------------------------------------------------------------------------

PageHost::PageHost(Container& parent, Place place) {
    auto* stack = new QStackedWidget;
    Attach(&parent, stack, place);
}

// The order of the calls is the order that NextForm and PrevForm follow. addWidget makes the
// page's widget a child of the stack. The first page is shown even if active is false, because
// QStackedWidget makes its first widget the current one.
void PageHost::Add(Form& page, bool active) {
    auto* stack = static_cast<QStackedWidget*>(NativeWidget(*this));
    QWidget* widget = NativeWidget(page);
    if (!stack || !widget) return;
    m_pages.push_back(&page);
    stack->addWidget(widget);
    if (active) stack->setCurrentWidget(widget);
}

Form* PageHost::ActiveForm() const {
    const auto* stack = static_cast<const QStackedWidget*>(NativeWidget(*this));
    if (!stack || m_pages.empty()) return nullptr;
    // The stack knows only widgets, so the form is found by comparing each page's widget with the
    // current one.
    for (Form* page : m_pages)
        if (NativeWidget(*page) == stack->currentWidget()) return page;
    return nullptr;
}

void PageHost::SetActiveForm(Form* page) {
    auto* stack = static_cast<QStackedWidget*>(NativeWidget(*this));
    if (!stack || !page) return;
    // Looking the page up first means that a form never added to this host is ignored.
    for (Form* p : m_pages)
        if (p == page) stack->setCurrentWidget(NativeWidget(*page));
}

Form* PageHost::NextForm(const Form* page) const {
    // Written as i + 1 < size because size() is unsigned: with no pages, size() - 1 would wrap
    // round to a huge number. The last page and an unknown page both give null.
    for (std::size_t i = 0; i + 1 < m_pages.size(); ++i)
        if (m_pages[i] == page) return m_pages[i + 1];
    return nullptr;
}

Form* PageHost::PrevForm(const Form* page) const {
    for (std::size_t i = 1; i < m_pages.size(); ++i)
        if (m_pages[i] == page) return m_pages[i - 1];
    return nullptr;
}

Form* PageHost::At(int index) const {
    return index >= 0 && index < Count() ? m_pages[static_cast<std::size_t>(index)] : nullptr;
}

// --- HtmlView ------------------------------------------------------------------------------

HtmlView::HtmlView(Container& parent, Place place) {
    auto* browser = new ReportBrowser;
    // A clicked link is neither followed in the view nor handed to the system's browser.
    browser->setOpenLinks(false);
    browser->setOpenExternalLinks(false);
    browser->setUndoRedoEnabled(false);
    Attach(&parent, browser, place);
}

// Reads the file whole and shows either it or an error page; a failure is not reported to the
// caller in any other way.
void HtmlView::Navigate(const std::u16string& path) {
    auto* browser = static_cast<QTextBrowser*>(NativeWidget(*this));
    if (!browser) return;
    const QString name = QString::fromStdU16String(path);
    QFile file(name);
    QByteArray bytes;
    bool ok = file.open(QIODevice::ReadOnly) && file.size() <= kMaxReportBytes;
    if (ok) {
        // The size was checked before, but the file may grow in the meantime, or report a size
        // that is not its real one. Asking for one byte more than allowed shows this: exactly 16
        // MiB is accepted, 16 MiB and one byte is refused. The error check catches a read that
        // broke off partway.
        bytes = file.read(kMaxReportBytes + 1);
        ok = bytes.size() <= kMaxReportBytes && file.error() == QFileDevice::NoError;
    }
    if (!ok) {
        browser->setHtml(QStringLiteral("<html><body><h3>Die Seite kann nicht angezeigt werden</h3>"
                                        "<p>Die Datei %1 konnte nicht gelesen werden.</p></body></html>")
                             .arg(name.toHtmlEscaped()));
        return;
    }
    // The bytes are decoded here because setHtml takes text that is already Unicode and would not
    // apply a charset.
    browser->setHtml(QString::fromStdU16String(Cp1252ToUtf16(std::string_view(bytes.constData(), bytes.size()))));
}

std::string HtmlView::PlainText() const {
    const auto* browser = static_cast<const QTextBrowser*>(NativeWidget(*this));
    return browser ? FromQString(browser->toPlainText()) : std::string();
}

// Uses QFile's own name coding rather than code page 1252, so that the result names the same file
// when Navigate passes it to QFile. The size is given explicitly, so the string is not cut at a
// zero byte.
std::u16string FileNameToWide(const std::string& path) {
    return QFile::decodeName(QByteArray(path.data(), static_cast<qsizetype>(path.size()))).toStdU16String();
}

std::string FileNameFromWide(const std::u16string& path) {
    return QFile::encodeName(QString::fromStdU16String(path)).toStdString();
}

// grab draws the control and its children into a pixmap, so the control need not be on screen or
// uncovered. Gives false when there is no widget or the file cannot be written; the format is PNG
// whatever the path ends in.
bool SaveScreenshot(const Control& control, const std::string& path) {
    QWidget* w = NativeWidget(control);
    return w && w->grab().save(QString::fromLocal8Bit(path.c_str()), "PNG");
}

}  // namespace pf::gui
