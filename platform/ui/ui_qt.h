// ui_qt.h - the layer's own toolkit side: text conversion and the window class behind a Dialog.
// Only the layer's sources and its tests include this; dialog code uses ui.h alone.
#ifndef ARBITRIX_PLATFORM_UI_QT_H
#define ARBITRIX_PLATFORM_UI_QT_H

#include <QDialog>
#include <QIcon>
#include <QString>

#include <chrono>
#include <string>
#include <string_view>

#include "ui.h"

namespace arbitrix::ui {

// Bytes 0-255 to the toolkit's string, one character per byte (Latin-1); every text set goes
// through here.
inline QString to_qstring(std::string_view bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Back to bytes; a character beyond Latin-1 becomes '?'.
inline std::string to_bytes(const QString& text) {
    const QByteArray b = text.toLatin1();
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

// The picture of an icon resource at its sizes (16 to 64 pixels); a null icon for an unknown one.
QIcon icon_resource(int icon);

namespace detail {

// The least time between two paints of a dialog's window. A window whose contents change with every
// message a program handles (a status list during a fast game) paints once in a frame, however many
// changes came in it, not once for each; one change after a quiet spell paints at once.
inline constexpr std::chrono::milliseconds kRepaintInterval{40};

// The window of one Dialog: routes keys, the close box, timers and posted messages to it, and paints
// at most once in kRepaintInterval.
class DialogWidget : public QDialog {
public:
    DialogWidget(Dialog* owner, QWidget* parent);
    Dialog* owner() const { return owner_; }
    QWidget* control(int id) const;
    void forget_owner() { owner_ = nullptr; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    bool event(QEvent* event) override;
    void reject() override;
    void accept() override;
    void contextMenuEvent(QContextMenuEvent* event) override;

public:
    // Opens the window menu at a point of the window and runs the chosen entry's command.
    void open_system_menu(const QPoint& at);

private:
    // Whether the window's update request may paint now; if not, it comes again once it may.
    bool paint_now();

    Dialog* owner_;
    std::chrono::steady_clock::time_point painted_{};
    bool paint_due_ = false;  // a deferred update request is on its way
};

}  // namespace detail
}  // namespace arbitrix::ui

#endif
