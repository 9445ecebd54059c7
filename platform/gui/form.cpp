#include "platform/gui/form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include <mutex>

#include "platform/gui/application.h"
#include "platform/gui/qt_access.h"
#include "platform/gui/window_decorations.h"

namespace pf::gui {

struct MessageTarget::Block {
    std::mutex lock;
    QObject* receiver = nullptr;  // none once the form is gone
};

namespace {

QEvent::Type MessageEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class MessageEvent final : public QEvent {
public:
    explicit MessageEvent(const Message& m) : QEvent(MessageEventType()), message(m) {}
    Message message;
};

// The widget of a form: it hands the window's events to the form.
class FormWidget final : public QWidget {
public:
    FormWidget(Form* owner, std::shared_ptr<MessageTarget::Block> block) : m_owner(owner), m_block(std::move(block)) {}
    void Release() { m_owner = nullptr; }

protected:
    bool event(QEvent* event) override {
        // A posted message was made by its sender under the target's lock; taking the lock before
        // the event is looked at orders the sender's writes before this thread's reads, in terms
        // a race checker sees too (the toolkit's own queue is not instrumented).
        { std::lock_guard<std::mutex> hold(m_block->lock); }
        if (event->type() == MessageEventType()) {
            if (m_owner) m_owner->HandleMessage(static_cast<MessageEvent*>(event)->message);
            return true;
        }
        if (!m_owner) return QWidget::event(event);
        switch (event->type()) {
            case QEvent::Close:
                event->setAccepted(m_owner->HandleCloseQuery());
                return true;
            // Only the program's own Show and Hide count: the window system's (a window that is
            // minimised and restored) are no show of the form, as on Windows, where restoring a
            // window runs no OnShow and minimising a modal window does not end it.
            case QEvent::Show: {
                const bool handled = QWidget::event(event);
                if (isWindow() && !event->spontaneous()) m_owner->HandleShow();
                return handled;
            }
            case QEvent::Hide: {
                const bool handled = QWidget::event(event);
                if (isWindow() && !event->spontaneous()) m_owner->HandleHidden();
                return handled;
            }
            default:
                return QWidget::event(event);
        }
    }

private:
    Form* m_owner;
    std::shared_ptr<MessageTarget::Block> m_block;
};

}  // namespace

bool MessageTarget::Post(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) const {
    if (!m_block) return false;
    std::lock_guard<std::mutex> hold(m_block->lock);
    if (!m_block->receiver) return false;
    QCoreApplication::postEvent(m_block->receiver, new MessageEvent(Message{msg, wParam, lParam}));
    return true;
}

bool MessageTarget::Valid() const {
    if (!m_block) return false;
    std::lock_guard<std::mutex> hold(m_block->lock);
    return m_block->receiver != nullptr;
}

Form::Form(Kind kind, Layout layout) : m_kind(kind), m_target(std::make_shared<MessageTarget::Block>()) {
    auto* widget = new FormWidget(this, m_target);
    if (kind == Kind::Window) widget->setWindowFlags(Qt::Window);
    Attach(nullptr, widget, {});
    SetBody(widget, layout);
    m_target->receiver = widget;
}

Form::~Form() {
    {
        std::lock_guard<std::mutex> hold(m_target->lock);
        m_target->receiver = nullptr;
    }
    if (auto* widget = static_cast<FormWidget*>(NativeWidget(*this))) {
        widget->Release();
        widget->hide();
    }
    if (m_modalLoop) static_cast<QEventLoop*>(m_modalLoop)->quit();
}

void Form::ApplySize() {
    QWidget* widget = NativeWidget(*this);
    if (!widget || m_kind != Kind::Window || m_clientWidth <= 0 || m_clientHeight <= 0) return;
    if (QLayout* layout = widget->layout()) layout->activate();
    // The size the form asks for, or more where its controls need it: nothing is cut.
    const QSize size = QSize(m_clientWidth, m_clientHeight).expandedTo(widget->minimumSizeHint());
    if (m_fixedBorder)
        widget->setFixedSize(size);
    else
        widget->resize(size);
    if (m_centre) {
        if (QScreen* screen = widget->screen() ? widget->screen() : QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            widget->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
        }
    }
}

void Form::SetCaption(const std::string& caption) {
    if (QWidget* w = NativeWidget(*this)) w->setWindowTitle(ToQString(caption));
}

std::string Form::Caption() const {
    const QWidget* w = NativeWidget(*this);
    return w ? FromQString(w->windowTitle()) : std::string();
}

void Form::SetClientSize(int width, int height) {
    m_clientWidth = width;
    m_clientHeight = height;
    if (QWidget* w = NativeWidget(*this)) w->resize(width, height);
}

void Form::SetFixedBorderWithoutButtons() {
    QWidget* w = NativeWidget(*this);
    if (!w || m_kind != Kind::Window) return;
    w->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    m_fixedBorder = true;
}

void Form::CentreOnScreen() {
    m_centre = true;
}

void Form::Show() {
    QWidget* w = NativeWidget(*this);
    if (!w) return;
    ApplySize();
    if (m_fixedBorder && !w->isVisible()) OfferNoTitleBarButtons(w);
    w->show();
}

void Form::Hide() {
    if (QWidget* w = NativeWidget(*this)) w->hide();
}

void Form::Close() {
    if (QWidget* w = NativeWidget(*this)) w->close();
}

void Form::ShowModal() {
    QWidget* w = NativeWidget(*this);
    if (!w || m_kind != Kind::Window || m_modalLoop) return;
    // The window that was active gets the input back when this one closes, as on Windows.
    const QPointer<QWidget> previous = QApplication::activeWindow();
    w->setWindowModality(Qt::ApplicationModal);
    QEventLoop loop;
    m_modalLoop = &loop;
    Show();
    if (w->isVisible()) {
        w->activateWindow();
        loop.exec();
    }
    m_modalLoop = nullptr;
    if (QWidget* still = NativeWidget(*this)) still->setWindowModality(Qt::NonModal);
    if (previous && previous->isVisible()) previous->activateWindow();
}

bool Form::Showing() const {
    const QWidget* w = NativeWidget(*this);
    return w && w->isVisible();
}

void Form::BringToFront() {
    QWidget* w = NativeWidget(*this);
    if (!w) return;
    if (w->isMinimized()) w->showNormal();
    w->raise();
    w->activateWindow();
}

void Form::FocusNoControl() {
    if (QWidget* w = NativeWidget(*this)) w->setFocus(Qt::OtherFocusReason);
}

void Form::HandleShow() {
    Application::Guarded([this] { FormShow(); });
}

bool Form::HandleCloseQuery() {
    bool close = false;
    Application::Guarded([&] { close = CloseQuery(); });
    return close;
}

void Form::HandleMessage(const Message& message) {
    Application::Guarded([&] { Dispatch(message); });
}

void Form::HandleHidden() {
    if (m_modalLoop) static_cast<QEventLoop*>(m_modalLoop)->quit();
}

}  // namespace pf::gui
