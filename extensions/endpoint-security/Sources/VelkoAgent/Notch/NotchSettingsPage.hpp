#pragma once
// The settings page of the open notch panel: on the left three switch rows for the notch's own
// settings, each change stored at once by NotchSettings; on the right where the application
// lives, "Move to Menu Bar" (turns the notch off), "Open Local Viewer" and "Quit". Main thread.
#include "Notch/NotchModel.hpp"
#include "Notch/NotchPieces.hpp"

#include "velko/platform/Desktop.hpp"
#include "velko/platform/Observable.hpp"

#include <velko/viewkit/Motion.hpp>

#include <QWidget>

#include <array>
#include <functional>
#include <optional>

namespace velko::agent {

// The drawn switch: a capsule (accent when on, faint white when off) with a white knob at its
// trailing end when on and its leading end when off. It shows a value; it does not change it.
class NotchSwitch : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 34, kHeight = 20, kKnobInset = 2;

    NotchSwitch(bool isOn, viewkit::FrameClock& clock, QWidget* parent = nullptr);
    // Moves the knob and colour to the value, with the animation or at once.
    void setOn(bool on, std::optional<viewkit::Animation> animation = std::nullopt);
    bool isOn() const { return on_; }
    // Where the knob is: 0 at the leading end, 1 at the trailing end.
    double position() const { return position_.value(); }
    QRectF knobRect() const;
    QColor capsuleColour() const;

    QSize sizeHint() const override { return {kWidth, kHeight}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool on_;
    viewkit::Animated<double> position_;
    platform::Subscription repaint_;
};

// One switch row: title, detail line and the switch. A click anywhere on the row flips the
// bound setting, and the switch follows with the settle spring. Accessibility reads it as one
// button named by its title whose value is "On" or "Off".
class SettingRow : public notch::PlainButton, public notch::AnnouncedButton {
    Q_OBJECT
public:
    SettingRow(const QString& title, const QString& detail, platform::Observable<bool>& isOn,
               viewkit::FrameClock& clock, QWidget* parent = nullptr);
    NotchSwitch* control() const { return switch_; }
    // What accessibility reads as the row's value.
    QString accessibilityValue() const { return isChecked() ? QStringLiteral("On") : QStringLiteral("Off"); }
    QString accessibleValue() const override { return accessibilityValue(); }

private:
    void present(bool on, std::optional<viewkit::Animation> animation);

    platform::Observable<bool>& isOn_;
    NotchSwitch* switch_;
    platform::Subscription follow_;
};

class NotchSettingsPanel : public QWidget {
    Q_OBJECT
public:
    struct Row {
        const char* title;
        const char* detail;
        platform::Observable<bool> NotchSettings::*setting;
    };
    // The three rows, in the order shown.
    static const std::array<Row, 3>& rows();

    struct Environment {
        platform::desktop::UrlOpener* urls = nullptr;  // opens the daemon's local viewer page; absent: nothing opens
        std::function<void()> quit = nullptr;          // absent: QCoreApplication::quit
    };

    NotchSettingsPanel(NotchSettings& settings, std::function<void()> exitToMenuBar, Environment environment,
                       viewkit::FrameClock& clock, QWidget* parent = nullptr);

    SettingRow* row(std::size_t index) const { return rows_.at(index); }
    void openViewer();
    void quit();

private:
    QWidget* settingsCard(NotchSettings& settings, viewkit::FrameClock& clock);
    QWidget* actionsCard();

    std::function<void()> exitToMenuBar_;
    Environment env_;
    std::array<SettingRow*, 3> rows_{};
};

}  // namespace velko::agent
