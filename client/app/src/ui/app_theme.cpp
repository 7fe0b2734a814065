/*
 * Turns a small set of colours into a complete look for the application. A light or dark set of
 * colours goes through one finishing step, which derives from it both a Qt palette and one long
 * style sheet, and applying the theme installs the two on the application. The sheet is joined
 * from several rule sets, general ones first. Where two rules match a widget, the more specific
 * selector wins and, between equals, the later one, so the order of the pieces and of the rules
 * inside them matters. Widgets opt in through object names and dynamic properties, which must
 * match the selectors exactly.
 */
#include "ui/app_theme.hpp"

#include <QApplication>
#include <QWidget>

namespace lumaris::app {
namespace {

// Only the hue is taken from this colour, about 239 degrees; its own lightness and saturation have
// no effect on the themes.
const QColor kSeed(99, 102, 241);

// A colour of the seed's hue: lightness 0 is black, 100 white.
QColor tone(int lightness, double saturation) {
    // Dividing by 100.0 keeps the fraction that an integer division would drop. tone(54, 0.5) has
    // lightness 0.54 and gives about rgb(79, 82, 196); at 0 or 100 the saturation no longer shows.
    return QColor::fromHslF(kSeed.hslHueF(), saturation, lightness / 100.0);
}

// Declared ahead because screenRules, which comes first, calls them.
QString rgba(const QColor& color);
QString rgba(QColor color, double alpha);
QString remoteRules();
QString qualityRules(const ThemeData& theme);
QString controlRules(const ThemeData& theme);
QString fileBrowserRules(const ThemeData& theme);

// The roles of the screens' own pieces: cards' texts, tiles, dialogs, notices and the error bar.
QString screenRules(const ThemeData& theme) {
    // The placeholder numbers follow the order of the arguments, not their place in the text. One
    // arg call with several values fills the lowest numbers first, so dropping the last use of a
    // number would shift the values after it. The disabled rule for destructive buttons is needed
    // because the destructive rule is as specific as the general disabled one and comes later:
    // without it a disabled button would keep the full error colour. The snack bar swaps text and
    // surface colours to stand out from the page.
    return QStringLiteral(
               "QLabel#sectionTitle { font-size: 16px; font-weight: 600; }"
               "QLabel#strong { font-weight: 600; }"
               "QLabel#accessId { font-size: 28px; font-weight: 700; letter-spacing: 2px; }"
               "QLabel#pinDots { font-size: 18px; font-weight: 600; letter-spacing: 4px; }"
               "QLabel#online { color: rgb(46, 160, 67); }"
               "QLabel#dialogTitle { font-size: 20px; font-weight: 600; }"
               "QLabel#settingsHeading { font-weight: 700; color: %1; padding: 24px 16px 8px 16px; }"
               "QLabel#symbolBox { background: %2; border-radius: 12px; font-size: 24px; }"
               "QFrame#tile:hover, QFrame#recentRow:hover { background: %3; border-radius: 8px; }"
               "QPushButton#filled[destructive=\"true\"] { background: %4; }"
               "QPushButton#filled[destructive=\"true\"]:disabled { background: %8; }"
               "QPushButton#outlined { border: 1px solid %5; background: transparent; }"
               "QFrame#snackBar { background: %6; border-radius: 4px; }"
               "QFrame#snackBar QLabel { color: %7; }"
               "QFrame#errorBar { background: rgb(198, 40, 40); border-radius: 4px; }"
               "QFrame#errorBar QLabel, QFrame#errorBar QPushButton { color: white; }"
               "QFrame#warningBar { background: rgb(239, 108, 0); border-radius: 4px; }"
               "QFrame#warningBar QLabel { color: white; }"
               "QComboBox { background: %2; border: 2px solid transparent; border-radius: 8px; padding: 6px 10px; }"
               "QComboBox::drop-down { border: none; width: 24px; }"
               "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
               "QLabel#codeDisplay { font-family: monospace; font-size: 28px; font-weight: 700; }"
               "QFrame#codeBox { border: 1px solid %5; border-radius: 12px; }"
               "QLabel#hostStatus { font-size: 18px; font-weight: 600; }"
               "QLabel#hostStatus[tone=\"grey\"] { color: rgb(158, 158, 158); }"
               "QLabel#hostStatus[tone=\"orange\"] { color: rgb(255, 152, 0); }"
               "QLabel#hostStatus[tone=\"blue\"] { color: rgb(33, 150, 243); }"
               "QLabel#hostStatus[tone=\"green\"] { color: rgb(76, 175, 80); }"
               "QLabel#hostStatus[tone=\"red\"] { color: rgb(244, 67, 54); }"
               "QPushButton#kick { color: %4; }"
               "QPushButton#stopHost { color: %4; border: 1px solid %4; background: transparent; }")
               .arg(rgba(theme.primary), rgba(theme.primaryContainer), rgba(theme.onSurface, 0.06), rgba(theme.error),
                    rgba(theme.outline, 0.5), rgba(theme.onSurface), rgba(theme.surface), rgba(theme.onSurface, 0.12)) +
           remoteRules() + qualityRules(theme) + controlRules(theme) + fileBrowserRules(theme);
}

// The file browser's path bar and transfer panel on the muted surface, its error and statuses, and
// the colour of its entries' file icons and sizes, which stays legible on a selected row too.
QString fileBrowserRules(const ThemeData& theme) {
    // The selected rule follows the hover rule, equally specific, so a selected row keeps its
    // colour under the pointer; the focus rule adds only a border and leaves either background
    // alone. The path button removes its border by name, which beats the general focus ring, so it
    // brings its own: 4px of padding without a border becomes 2px of padding plus a 2px border,
    // and the text stays put. The qproperty entry sets a Qt property of the list widget, which has
    // to declare one by that name.
    return QStringLiteral(
               "QFrame#pathBar, QFrame#transferPanel { background: %1; }"
               "QListView#fileEntries { background: transparent; border: none; qproperty-secondaryTextColor: %7; }"
               "QListView#fileEntries::item:hover { background: %6; border-radius: 8px; }"
               "QListView#fileEntries::item:selected { background: %5; border-radius: 8px; }"
               "QListView#fileEntries::item:focus { border: 2px solid %4; border-radius: 8px; }"
               "QPushButton#pathButton { text-align: left; border: none; background: transparent; padding: 4px; }"
               "QPushButton#pathButton:focus { border: 2px solid %4; padding: 2px; }"
               "QLabel#errorText, QLabel#transferStatus[tone=\"failed\"] { color: %2; }"
               "QLabel#transferStatus[tone=\"completed\"] { color: rgb(76, 175, 80); }"
               "QLabel#transferStatus[tone=\"muted\"] { color: rgb(158, 158, 158); }"
               "QProgressBar#transferProgress { max-height: 4px; border: none; background: %3; }"
               "QProgressBar#transferProgress::chunk { background: %4; }")
        .arg(rgba(theme.container), rgba(theme.error), rgba(theme.outline), rgba(theme.primary),
             rgba(theme.primaryContainer), rgba(theme.onSurface, 0.06), rgba(theme.onSurfaceVariant));
}

// The remote session's own pieces stay dark over the remote picture, whatever the theme.
QString remoteRules() {
    // Takes no theme and has no placeholders. The toolbar's black fades from 87% at the top
    // through 54% halfway down to nothing at the bottom edge, so the picture shows through without
    // a hard line.
    return QStringLiteral(
        "QFrame#remoteToolbar { background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 rgba(0, 0, 0, 0.87),"
        " stop: 0.5 rgba(0, 0, 0, 0.54), stop: 1 rgba(0, 0, 0, 0)); }"
        "QFrame#remoteToolbar QToolButton { color: white; border-radius: 6px; }"
        "QFrame#remoteToolbar QToolButton:hover { background: rgba(255, 255, 255, 0.12); }"
        "QToolButton#ctrlAltDel { font-size: 9px; font-weight: 600; padding: 4px 8px; }"
        "QPushButton#greyAction { color: rgb(158, 158, 158); }"
        "QPushButton#dangerAction { color: rgb(244, 67, 54); }");
}

// The quality dialog and the sheet that leads to it follow the theme like every other dialog; the
// choices selected in them are marked in blue, the host's current display mode in green.
QString qualityRules(const ThemeData& theme) {
    // Order and specificity decide how tile states combine. A tile both selected and current turns
    // green, because the current rule comes later at equal weight. If it is filled too, the
    // two-property rule outweighs both and gives a blue background, while the border stays green.
    // The media name is in the 12px group for its colour and gets 13px from the rule after it, so
    // those two must not change places.
    return QStringLiteral(
               "QDialog#bottomSheet { background: %1; }"
               "QDialog#bottomSheet QPushButton { color: %2; text-align: left; font-weight: 400; }"
               "QLabel#dialogHeading { font-weight: 700; padding-top: 8px; }"
               "QLabel#dialogNote, QLabel#mediaName, QLabel#tileDetail { color: %3; font-size: 12px; }"
               "QLabel#mediaName { font-size: 13px; }"
               "QFrame#currentBox { border: 1px solid rgba(33, 150, 243, 0.5); border-radius: 8px; }"
               "QFrame#choiceTile { background: %1; border: 1px solid %4; border-radius: 8px; }"
               "QFrame#choiceTile[selected=\"true\"] { background: rgba(33, 150, 243, 0.18);"
               " border: 2px solid rgb(33, 150, 243); }"
               "QFrame#choiceTile[selected=\"true\"][filled=\"true\"] { background: rgb(33, 150, 243); }"
               "QFrame#choiceTile[current=\"true\"] { background: rgba(76, 175, 80, 0.18);"
               " border: 2px solid rgb(76, 175, 80); }"
               "QFrame#choiceTile QLabel { background: transparent; border: none; }"
               "QLabel#tileName[selected=\"true\"] { font-weight: 700; }"
               "QFrame#choiceTile[selected=\"true\"][filled=\"true\"] QLabel#tileName { color: white; }"
               "QPushButton#codecChip { background: %1; color: %2; border-radius: 8px; padding: 4px 12px;"
               " font-weight: 500; }"
               "QPushButton#codecChip:checked { background: rgb(33, 150, 243); color: white; }")
        .arg(rgba(theme.container), rgba(theme.onSurface), rgba(theme.onSurfaceVariant), rgba(theme.outline, 0.6));
}

// What every screen and dialog shares: text fields with a border, scrollbars, sliders, menus and
// tooltips, and a ring around whatever has the keyboard's focus.
QString controlRules(const ThemeData& theme) {
    // Several sizes here belong together. A text field trades 1px of border and 9px of padding for
    // 2px and 8px on focus, 10px either way, so its text does not jump. The slider's handle sticks
    // out 6px above and below a 4px groove, making 16px, equal to its width, and a radius of 8px
    // makes it round. The radio indicator is 14px plus two 2px borders, 18px, hence the radius of
    // 9px. The first arg call fills %1 to %9 and leaves %10, read as one two-digit number, to the
    // second.
    return QStringLiteral(
               "QLineEdit { background: %1; border: 1px solid %2; border-radius: 8px; padding: 9px 11px; }"
               "QLineEdit:focus { border: 2px solid %3; padding: 8px 10px; }"
               "QLineEdit:disabled { color: %4; }"
               "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
               "QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }"
               "QScrollBar::handle { background: %5; border-radius: 3px; }"
               "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %6; }"
               "QScrollBar::handle:vertical { min-height: 32px; }"
               "QScrollBar::handle:horizontal { min-width: 32px; }"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"
               "QSlider::groove:horizontal { height: 4px; background: %7; border-radius: 2px; }"
               "QSlider::sub-page:horizontal { background: rgb(33, 150, 243); border-radius: 2px; }"
               "QSlider::handle:horizontal { background: rgb(33, 150, 243); width: 16px; margin: -6px 0;"
               " border-radius: 8px; }"
               "QSlider::handle:horizontal:focus { border: 2px solid %3; }"
               "QMenu { background: %1; border: 1px solid %2; padding: 4px; }"
               "QMenu::item { padding: 6px 16px; border-radius: 4px; }"
               "QMenu::item:selected { background: %8; }"
               "QToolTip { background: %9; color: %1; border: none; padding: 4px 8px; }"
               "QPushButton:focus, QToolButton:focus, QComboBox:focus, QCheckBox:focus, QRadioButton:focus"
               " { border: 2px solid %3; }"
               // The style's own ring takes the window's colour, which the dark surface all but hides.
               "QRadioButton::indicator { width: 14px; height: 14px; border-radius: 9px; border: 2px solid %10;"
               " background: transparent; }"
               "QRadioButton::indicator:hover { border-color: %3; }"
               "QRadioButton::indicator:checked { border-color: %3; background: qradialgradient(cx: 0.5, cy: 0.5,"
               " radius: 0.5, fx: 0.5, fy: 0.5, stop: 0 %3, stop: 0.55 %3, stop: 0.6 transparent); }")
        .arg(rgba(theme.container), rgba(theme.outline), rgba(theme.primary), rgba(theme.onSurfaceVariant),
             rgba(theme.onSurfaceVariant, 0.35), rgba(theme.onSurfaceVariant, 0.6), rgba(theme.outline, 0.35),
             rgba(theme.primaryContainer), rgba(theme.onSurface))
        .arg(rgba(theme.onSurfaceVariant));
}

// Writes a colour as style sheet text, so opaque white becomes "rgba(255, 255, 255, 1)".
// QString::arg formats numbers independently of the user's locale here, which matters: a decimal
// comma in the alpha would read as a further component.
QString rgba(const QColor& color) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF());
}

// Works on its own copy, so the theme's colour is untouched. The given alpha, from 0 to 1,
// replaces the colour's own instead of scaling it.
QString rgba(QColor color, double alpha) {
    color.setAlphaF(alpha);
    return rgba(color);
}

// Gives the same colours to whatever reads the palette instead of the style sheet, such as widgets
// that paint themselves. Tooltips take text and surface colours swapped, as the snack bar does.
QPalette paletteFor(const ThemeData& theme) {
    QPalette palette;
    palette.setColor(QPalette::Window, theme.surface);
    palette.setColor(QPalette::WindowText, theme.onSurface);
    palette.setColor(QPalette::Base, theme.container);
    palette.setColor(QPalette::AlternateBase, theme.container);
    palette.setColor(QPalette::Text, theme.onSurface);
    palette.setColor(QPalette::PlaceholderText, theme.onSurfaceVariant);
    palette.setColor(QPalette::Button, theme.container);
    palette.setColor(QPalette::ButtonText, theme.primary);
    palette.setColor(QPalette::Highlight, theme.primary);
    palette.setColor(QPalette::HighlightedText, theme.onPrimary);
    palette.setColor(QPalette::Link, theme.primary);
    palette.setColor(QPalette::ToolTipBase, theme.onSurface);
    palette.setColor(QPalette::ToolTipText, theme.surface);
    // Setting a role without a group sets it for all groups, so the disabled colours have to come
    // after the general ones, which would otherwise overwrite them.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, theme.onSurfaceVariant);
    palette.setColor(QPalette::Disabled, QPalette::Text, theme.onSurfaceVariant);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, theme.onSurfaceVariant);
    return palette;
}

// Widgets name their role with the object names used below ("filled", "filledLabel", "card",
// "muted", "error", "title", "appBarTitle"), so that screens never style themselves. The selection
// colours are what widgets that paint themselves take as the primary colour and the colour on it.
QString styleSheetFor(const ThemeData& theme) {
    // The transparent 2px border on buttons reserves the room for the focus ring, so focus changes
    // a colour and not the size. A filled button gets its ring in the text colour, since the
    // primary colour would vanish against its own fill. Its background is set by name, which
    // outweighs the plain hover rule, so hovering does not change it. The args apply to this
    // literal alone; the screens' rules arrive already filled in and follow it, so they win
    // between equal selectors.
    return QStringLiteral(
               "QWidget { color: %1; font-size: 14px; selection-background-color: %2; selection-color: %4; }"
               "QPushButton { border-radius: 8px; padding: 8px 22px; border: 2px solid transparent;"
               " background: transparent; color: %2; font-weight: 600; }"
               "QPushButton:hover { background: %3; }"
               "QPushButton#filled { background: %2; color: %4; }"
               "QPushButton#filled:disabled { background: %5; color: %6; }"
               "QPushButton#filled:focus { border-color: %1; }"
               "QLabel#filledLabel { color: %4; font-weight: 600; }"
               "QLabel#filledLabel:disabled { color: %6; }"
               "QFrame#card { background: %7; border: none; border-radius: 12px; }"
               "QLabel#title { font-size: 26px; font-weight: 700; }"
               "QLabel#appBarTitle { font-size: 20px; font-weight: 500; }"
               "QLabel#muted { color: %8; }"
               "QLabel#error { color: %9; }")
               .arg(rgba(theme.onSurface), rgba(theme.primary), rgba(theme.primary, 0.08), rgba(theme.onPrimary),
                    rgba(theme.onSurface, 0.12), rgba(theme.onSurface, 0.38), rgba(theme.container),
                    rgba(theme.onSurfaceVariant), rgba(theme.error)) +
           screenRules(theme);
}

// Both results are computed from the colours alone, so those must be complete before this runs; a
// colour changed afterwards would reach neither the palette nor the style sheet.
ThemeData finish(ThemeData theme) {
    theme.palette = paletteFor(theme);
    theme.styleSheet = styleSheetFor(theme);
    return theme;
}

}  // namespace

// The primary colour is dark enough to carry white text, and its container, tone(90, 1.0), is a
// pale tint of about rgb(204, 205, 255).
ThemeData AppTheme::light() {
    return finish({
        .dark = false,
        .primary = tone(54, 0.5),
        .onPrimary = QColor(255, 255, 255),
        .primaryContainer = tone(90, 1.0),
        .surface = QColor(251, 248, 255),
        .onSurface = QColor(27, 27, 33),
        .onSurfaceVariant = QColor(70, 70, 79),
        .container = QColor(240, 237, 246),
        .outline = QColor(119, 118, 128),
        .error = QColor(186, 26, 26),
    });
}

// Light and dark swap roles here: the primary colour is a pale tint, about rgb(184, 185, 255), and
// what lies on it a deep one, about rgb(22, 24, 90).
ThemeData AppTheme::dark() {
    return finish({
        .dark = true,
        .primary = tone(86, 1.0),
        .onPrimary = tone(22, 0.6),
        .primaryContainer = tone(30, 0.6),
        .surface = QColor(15, 15, 15),
        .onSurface = QColor(228, 225, 233),
        .onSurfaceVariant = QColor(199, 197, 208),
        .container = QColor(26, 26, 26),
        .outline = QColor(145, 143, 154),
        .error = QColor(255, 180, 171),
    });
}

// Lightness runs from 0 to 255, so 128 splits it in the middle. The palette read is the
// application's, which applyTheme replaces: called after that, this sees the applied theme's
// surface, 15 for the dark one and 251 for the light one, and picks the same theme again.
ThemeData AppTheme::system() {
    // The platform's own palette tells whether the desktop runs a dark scheme.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? dark() : light();
}

// Can be called again to change themes, as both the palette and the style sheet are replaced as a
// whole.
void applyTheme(QWidget& root, const ThemeData& theme) {
    // Dialogs, menus and tooltips are windows of their own: the theme is the application's, so
    // that they wear the same one as the window they open from.
    QApplication::setPalette(theme.palette);
    qApp->setStyleSheet(theme.styleSheet);
    // The style sheet gives plain widgets no background, so the root has to paint the palette's
    // window colour itself.
    root.setAutoFillBackground(true);
}

}  // namespace lumaris::app
