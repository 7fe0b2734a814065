#pragma once

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "core/remote_quality_rates.hpp"
#include "core/settings_notifier.hpp"
#include "ui/remote_media_labels.hpp"
#include "ui/remote_session_controls.hpp"

namespace lumaris::app {

// What the toolbar hands the quality dialog about the stream shown.
struct QualityDialogLabels {
    QString resolutionLabel;
    QString codecLabel;
    QString transportLabel;
    QString encoderLabel;
};

// What the quality dialog shows.
struct QualityDialogState {
    bool gameStream = false;
    RemoteQualityRateLimits limits = kStandardQualityRateLimits;
    QString selectedResolution;
    // When the running session cannot take the selected resolution: "<name> · applies on next
    // connect"; empty when it applies now.
    QString resolutionNote;
    QString selectedCodec;
    // kbit/s, within the tier.
    double bitrate = 0;
    // Within the tier.
    int fps = 0;
    // The stream's size as a label; empty when unknown.
    QString currentResolution;
    // Presets above it are not offered; none when unknown.
    std::optional<int> currentHeight;
    // None while the host's modes are awaited.
    std::optional<std::vector<HostDisplayMode>> displayModes;
    std::optional<QSize> currentDisplay;
    ActiveMediaDetails media;
    bool applying = false;

    bool operator==(const QualityDialogState&) const = default;
};

// The quality dialog's logic: the choices, the host's display modes, switching the host display,
// and applying a quality to the running session (GameStream when it takes the request, else
// WebRTC) while saving it for the next connection. An apply always ends in `applied`, with the
// host's answer or without it. Lives on the UI thread; its parts must outlive it.
class QualitySettingsController final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kDisplayModesWait{5};
    static constexpr std::chrono::seconds kGameStreamConfirmLimit{5};
    // The session bounds its own wait for the host's answer; this only keeps a stalled call from
    // holding the dialog open.
    static constexpr std::chrono::seconds kWebRtcConfirmLimit{10};

    struct Parts {
        RemoteConnectionControls& connection;
        RemoteViewerControls& viewer;
        SettingsNotifier& settings;
        Clock& clock;
    };

    QualitySettingsController(Parts parts, QualityDialogLabels labels, QObject* parent = nullptr);
    ~QualitySettingsController() override;

    QualityDialogState state() const;

    void selectResolution(const QString& name);
    void selectCodec(const QString& codec);
    void setBitrate(double kbps);
    void setFps(int fps);
    void applyDisplayResolution(const HostDisplayMode& mode);
    QCoro::Task<> apply();

Q_SIGNALS:
    void stateChanged(const lumaris::app::QualityDialogState& state);
    void noticeRequested(const QString& message, std::chrono::milliseconds duration);
    // The apply ended; `plain` when the host confirmed and everything was saved.
    void applied(const QString& message, bool plain);

private:
    void publish();
    const std::optional<std::vector<HostDisplayMode>>& displayModesInUse(const RemoteConnectionFacts& facts) const;
    QCoro::Task<bool> confirmedWithin(std::function<QCoro::Task<bool>()> call, std::chrono::milliseconds limit);

    Parts parts_;
    const QualityDialogLabels labels_;
    const bool gameStream_;
    const RemoteQualityRateLimits limits_;
    QString selectedResolution_;
    QString selectedCodec_;
    double bitrate_ = 0;
    int fps_ = 0;
    std::optional<std::vector<HostDisplayMode>> displayModes_;
    std::optional<QSize> currentDisplay_;
    std::unique_ptr<ClockTimer> displayModesTimer_;
    bool displayModesTimedOut_ = false;
    bool applying_ = false;
};

}  // namespace lumaris::app
