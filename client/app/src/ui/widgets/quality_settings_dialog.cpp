/*
 * Lets the user choose resolution, codec, host display mode, bitrate and frame rate for a session.
 * The widgets keep no settings of their own: each click or slider move calls the controller, and
 * its `stateChanged` leads to `showState`, which writes the whole state back into them. The
 * constructor builds the fixed widgets first, then connects the signals and shows the first state.
 * Display modes can arrive later, so their grid is rebuilt when they change. The dialog closes
 * itself once the controller reports the settings as applied.
 */
#include "ui/widgets/quality_settings_dialog.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include <array>
#include <cmath>

#include "core/resolution_preset.hpp"
#include "ui/widgets/busy_indicator.hpp"
#include "ui/widgets/choice_tile.hpp"
#include "ui/widgets/filled_button.hpp"
#include "ui/widgets/glyph_icon.hpp"
#include "ui/widgets/layout_helpers.hpp"

namespace lumaris::app {
namespace {

const QString kTitle = QStringLiteral("Quality Settings");
const QString kApply = QStringLiteral("Apply");
const QColor kQualitySettingsDialogBlue(33, 150, 243);

// The label is what the chip shows; the value is what the controller gets and what the state is
// compared with.
struct CodecChoice {
    const char* label;
    const char* value;
};
constexpr std::array<CodecChoice, 4> kCodecs{{{"Auto", "auto"}, {"H.264", "h264"}, {"H.265", "h265"}, {"AV1", "av1"}}};
constexpr std::array<int, 4> kFrameRates{30, 60, 120, 240};

constexpr int kContentWidth = 400;
constexpr int kContentHeight = 480;
constexpr int kGridColumns = 3;
// Every tile of a grid is as high as one with two lines.
constexpr int kGridTileHeight = 56;

QLabel* heading(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("dialogHeading"));
    return label;
}

QLabel* note(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("dialogNote"));
    label->setWordWrap(true);
    return label;
}

QGridLayout* tileGrid() {
    auto* grid = new QGridLayout;
    grid->setSpacing(8);
    return grid;
}

// A row of the media path: icon, name and value.
QLabel* addMediaRow(QVBoxLayout& column, const QString& glyph, const QString& name) {
    // Only the value label is returned, since icon and name stay as they are while `showState`
    // rewrites the value.
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(new GlyphLabel(glyph, kQualitySettingsDialogBlue, 18));
    auto* label = new QLabel(name);
    label->setObjectName(QStringLiteral("mediaName"));
    label->setFixedWidth(72);
    row->addWidget(label);
    auto* value = new QLabel;
    value->setWordWrap(true);
    // Room for two lines and a little slack, so a long value cannot stretch the row further: a
    // line spacing of 17 gives 36.
    value->setMaximumHeight(value->fontMetrics().lineSpacing() * 2 + 2);
    row->addWidget(value, 1);
    column.addLayout(row);
    return value;
}

QString mbpsText(double kbps) {
    // Kilobits become megabits without decimals: 20000 reads "20 Mbps".
    return QString::number(kbps / 1000.0, 'f', 0) + QStringLiteral(" Mbps");
}

}  // namespace

QualitySettingsDialog::QualitySettingsDialog(QualitySettingsController::Parts parts, QualityDialogLabels labels,
                                             QWidget* parent)
    : AppDialog(kTitle, parent), controller_(new QualitySettingsController(parts, std::move(labels), this)) {
    setObjectName(QStringLiteral("qualityDialog"));
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(buildContent());
    // The extra 16 pixels make room for the vertical scroll bar beside the content's fixed 400.
    scroll->setFixedWidth(kContentWidth + 16);
    scroll->setMinimumHeight(kContentHeight);
    content()->addWidget(scroll);
    addTextAction(QStringLiteral("Cancel"), QDialog::Rejected);
    apply_ = addFilledAction(kApply);
    // A click only starts the work. The dialog stays open, showing its progress, until `applied`
    // arrives.
    connect(apply_, &QPushButton::clicked, controller_, &QualitySettingsController::apply);
    connect(controller_, &QualitySettingsController::stateChanged, this, &QualitySettingsDialog::showState);
    connect(controller_, &QualitySettingsController::noticeRequested, this, &QualitySettingsDialog::notice);
    connect(controller_, &QualitySettingsController::applied, this, [this](const QString& message, bool plain) {
        // The dialog closes before the notice goes out, so the notice's receiver finds it already
        // accepted.
        accept();
        Q_EMIT appliedNotice(message, plain);
    });
    // The signal tells only of later changes; the state the controller starts with has to be
    // fetched.
    showState(controller_->state());
}

QWidget* QualitySettingsDialog::buildContent() {
    auto* content = new QWidget;
    content->setFixedWidth(kContentWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("currentBox"));
    auto* boxRow = new QHBoxLayout(box);
    boxRow->setContentsMargins(12, 12, 12, 12);
    boxRow->addWidget(new GlyphLabel(QStringLiteral("▣"), kQualitySettingsDialogBlue, 20));
    current_ = new QLabel;
    boxRow->addWidget(current_, 1);
    column->addWidget(box);

    column->addWidget(heading(QStringLiteral("Resolution")));
    resolutionNote_ = note(QString());
    column->addWidget(resolutionNote_);
    auto* resolutions = tileGrid();
    // The tile's name serves as its identity: a click passes it to the controller, and `showState`
    // finds the preset and the selection by it.
    auto addResolution = [this, resolutions](const QString& name, const QString& detail) {
        auto* tile = new ChoiceTile(name, detail);
        tile->setFixedHeight(kGridTileHeight);
        connect(tile, &ChoiceTile::clicked, controller_, [this, name] { controller_->selectResolution(name); });
        // Taken before the tile joins the list, so the first is 0. Index 4 lands in row 1, column
        // 1, of the three columns.
        const int index = static_cast<int>(resolutions_.size());
        resolutions->addWidget(tile, index / kGridColumns, index % kGridColumns);
        resolutions_ << tile;
    };
    addResolution(kNativeResolution.toString(), {});
    for (const ResolutionPreset& preset : resolutionPresets())
        addResolution(preset.name, QStringLiteral("%1 x %2").arg(preset.width).arg(preset.height));
    column->addLayout(resolutions);

    column->addWidget(heading(QStringLiteral("Active media path")));
    transport_ = addMediaRow(*column, QStringLiteral("⇄"), QStringLiteral("Transport"));
    encoding_ = addMediaRow(*column, QStringLiteral("⚙"), QStringLiteral("Encoding"));
    decoding_ = addMediaRow(*column, QStringLiteral("▶"), QStringLiteral("Decoding"));

    column->addWidget(heading(QStringLiteral("Video Codec")));
    column->addWidget(note(QStringLiteral("Applies on the next connect")));
    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    for (const CodecChoice& choice : kCodecs) {
        auto* chip = new QPushButton(QString::fromLatin1(choice.label));
        chip->setObjectName(QStringLiteral("codecChip"));
        chip->setCheckable(true);
        // Push buttons in a dialog are auto-default, so without this Enter could press a focused
        // chip instead of the dialog's default button.
        chip->setAutoDefault(false);
        const QString value = QString::fromLatin1(choice.value);
        // Kept on the chip, so that `showState` can tell which one matches the selected codec.
        chip->setProperty("codec", value);
        connect(chip, &QPushButton::clicked, controller_, [this, value] { controller_->selectCodec(value); });
        chips->addWidget(chip);
        codecs_ << chip;
    }
    chips->addStretch();
    column->addLayout(chips);

    column->addWidget(heading(QStringLiteral("Host Display Resolution")));
    column->addWidget(note(QStringLiteral("Changes the host monitor's actual resolution")));
    // Stays empty here; the first `showState` fills it.
    displayModes_ = tileGrid();
    column->addLayout(displayModes_);

    column->addWidget(heading(QStringLiteral("Bitrate")));
    auto* bitrateRow = new QHBoxLayout;
    bitrate_ = new QSlider(Qt::Horizontal);
    // Set before the connection below, so this adjustment of the value does not reach the
    // controller. The maximum depends on the state and comes with `showState`.
    bitrate_->setMinimum(1000);
    bitrate_->setSingleStep(1000);
    bitrate_->setPageStep(1000);
    connect(bitrate_, &QSlider::valueChanged, controller_, [this](int value) {
        // The slider steps in whole Mbit/s.
        const int stepped = static_cast<int>(std::lround(value / 1000.0)) * 1000;
        // Dragging sends many values within one step. With 12000 shown, 12400 rounds back to 12000
        // and is dropped, while 12600 rounds to 13000 and is sent.
        if (stepped != static_cast<int>(shown_.bitrate)) controller_->setBitrate(stepped);
    });
    bitrateRow->addWidget(bitrate_, 1);
    bitrateValue_ = new QLabel;
    bitrateValue_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    bitrateValue_->setMinimumWidth(80);
    bitrateRow->addWidget(bitrateValue_);
    column->addLayout(bitrateRow);

    column->addWidget(heading(QStringLiteral("Frame Rate")));
    auto* rates = new QHBoxLayout;
    rates->setSpacing(8);
    for (int fps : kFrameRates) {
        auto* tile = new ChoiceTile(QString::number(fps) + QStringLiteral(" FPS"));
        tile->setFilledWhenSelected(true);
        tile->setProperty("fps", fps);
        connect(tile, &ChoiceTile::clicked, controller_, [this, fps] { controller_->setFps(fps); });
        rates->addWidget(tile);
        frameRates_ << tile;
    }
    column->addLayout(rates);
    tier_ = note(QString());
    column->addWidget(tier_);
    return content;
}

void QualitySettingsDialog::showState(const QualityDialogState& state) {
    const bool first = !shownOnce_;
    // The new state is stored before any widget changes, because the slider's handler compares
    // with `shown_` while the code below is still running. The old state is kept to see what
    // changed.
    const QualityDialogState before = std::exchange(shown_, state);
    shownOnce_ = true;
    current_->setText(QStringLiteral("Current: ") +
                      (state.currentResolution.isEmpty() ? QStringLiteral("Unknown") : state.currentResolution));
    resolutionNote_->setText(state.resolutionNote);
    resolutionNote_->setVisible(!state.resolutionNote.isEmpty());
    for (ChoiceTile* tile : resolutions_) {
        const auto preset = findResolutionPreset(tile->name());
        // Presets higher than the host's current display are not offered: at a height of 1080, one
        // of 1440 is unavailable and one of 1080 is not. A name without a preset, or an unknown
        // height, leaves the tile available.
        tile->setAvailable(!preset || !state.currentHeight || preset->height <= *state.currentHeight);
        tile->setSelected(tile->name() == state.selectedResolution);
    }
    transport_->setText(state.media.transport);
    encoding_->setText(state.media.encoding);
    decoding_->setText(state.media.decoding);
    for (QPushButton* chip : codecs_) chip->setChecked(chip->property("codec").toString() == state.selectedCodec);
    // Rebuilding destroys the tiles, so it is left out when only other settings changed, as during
    // a drag of the slider.
    if (first || before.displayModes != state.displayModes || before.currentDisplay != state.currentDisplay)
        showDisplayModes(state);

    const auto maximum = static_cast<int>(state.limits.maximumBitrate);
    // Runs with signals on: a maximum below the handle moves it and calls the handler. If the new
    // bitrate equals the new maximum, in whole megabits, the handler finds it in `shown_` already
    // and sends nothing.
    bitrate_->setMaximum(maximum);
    {
        // Writing the state into the slider must not come back to the controller as the user's
        // input. The block ends with this scope, so later moves are heard again.
        const QSignalBlocker quiet(bitrate_);
        bitrate_->setValue(static_cast<int>(state.bitrate));
    }
    bitrateValue_->setText(mbpsText(state.bitrate));
    for (ChoiceTile* tile : frameRates_) {
        const int fps = tile->property("fps").toInt();
        // Rates beyond the limit vanish rather than being greyed: with a maximum of 120, the 240
        // tile is hidden.
        tile->setVisible(fps <= state.limits.maximumFps);
        tile->setSelected(fps == state.fps);
    }
    tier_->setText((state.gameStream ? QStringLiteral("GameStream") : QStringLiteral("WebRTC")) +
                   QStringLiteral(" maximum: ") + QString::number(state.limits.maximumBitrate / 1000) +
                   QStringLiteral(" Mbps · ") + QString::number(state.limits.maximumFps) + QStringLiteral(" FPS"));

    apply_->setEnabled(!state.applying);
    // Swapped only when applying starts or ends, so that other updates in between do not replace
    // the running indicator with a new one.
    if (state.applying != before.applying || first) {
        if (state.applying) {
            apply_->setLeading(new BusyIndicator(18));
            apply_->setLabel(QString());
        } else {
            // Also deletes the indicator, which the button took over.
            apply_->setLeading(nullptr);
            apply_->setLabel(kApply);
        }
    }
}

void QualitySettingsDialog::showDisplayModes(const QualityDialogState& state) {
    // The old tiles are deleted only later, which matters when a click on one of them led to this
    // rebuild.
    clearLayout(*displayModes_);
    // No value means that the modes are still on their way; an empty list, handled next, is an
    // answer without modes.
    if (!state.displayModes) {
        auto* row = new QHBoxLayout;
        row->addWidget(new BusyIndicator(16));
        row->addWidget(note(QStringLiteral("Loading host display modes...")), 1);
        displayModes_->addLayout(row, 0, 0, 1, kGridColumns);
        return;
    }
    if (state.displayModes->empty()) {
        displayModes_->addWidget(note(QStringLiteral("No display modes reported by host")), 0, 0, 1, kGridColumns);
        return;
    }
    int index = 0;
    for (const HostDisplayMode& mode : *state.displayModes) {
        // A refresh rate of 0 counts as unknown and leaves the line blank instead of showing "0
        // Hz".
        const QString rate =
            mode.refresh > 0 ? QString::number(mode.refresh) + QStringLiteral(" Hz") : QStringLiteral(" ");
        auto* tile = new ChoiceTile(mode.label(), rate);
        tile->setFixedHeight(kGridTileHeight);
        // Compared by size alone; while the current display is unknown, no tile is marked.
        tile->setCurrent(state.currentDisplay && state.currentDisplay->width() == mode.width &&
                         state.currentDisplay->height() == mode.height);
        // The mode is captured by value, because the list it comes from does not outlive the state
        // being shown.
        connect(tile, &ChoiceTile::clicked, controller_, [this, mode] { controller_->applyDisplayResolution(mode); });
        displayModes_->addWidget(tile, index / kGridColumns, index % kGridColumns);
        ++index;
    }
}

}  // namespace lumaris::app
