#pragma once

#include <QList>

#include "ui/quality_settings_controller.hpp"
#include "ui/widgets/dialogs.hpp"

class QGridLayout;
class QLabel;
class QPushButton;
class QSlider;

namespace lumaris::app {

class ChoiceTile;
class FilledButton;

// The remote session's quality dialog: stream resolution, codec, bitrate and frame rate, the media
// path in use, and the host display's modes. It shows its controller's state; an apply closes it
// and hands its outcome on through `appliedNotice`.
class QualitySettingsDialog final : public AppDialog {
    Q_OBJECT

public:
    QualitySettingsDialog(QualitySettingsController::Parts parts, QualityDialogLabels labels, QWidget* parent);

Q_SIGNALS:
    void appliedNotice(const QString& message, bool plain);
    void notice(const QString& message, std::chrono::milliseconds duration);

private:
    QWidget* buildContent();
    void showState(const QualityDialogState& state);
    void showDisplayModes(const QualityDialogState& state);

    QualitySettingsController* controller_;
    QualityDialogState shown_;
    bool shownOnce_ = false;
    QLabel* current_ = nullptr;
    QLabel* resolutionNote_ = nullptr;
    QList<ChoiceTile*> resolutions_;
    QLabel* transport_ = nullptr;
    QLabel* encoding_ = nullptr;
    QLabel* decoding_ = nullptr;
    QList<QPushButton*> codecs_;
    QGridLayout* displayModes_ = nullptr;
    QSlider* bitrate_ = nullptr;
    QLabel* bitrateValue_ = nullptr;
    QList<ChoiceTile*> frameRates_;
    QLabel* tier_ = nullptr;
    FilledButton* apply_ = nullptr;
};

}  // namespace lumaris::app
