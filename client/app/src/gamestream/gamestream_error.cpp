#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

GameStreamError GameStreamError::argument(const QString& name, const QString& rule, const QString& value) {
    QString text = name + QStringLiteral(": ") + rule;
    if (!value.isEmpty()) text += QStringLiteral(": ") + value;
    return {GameStreamErrorKind::Argument, std::move(text)};
}

}  // namespace lumaris::app
