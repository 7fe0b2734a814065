#include "engine_view_controller.hpp"

#include <QTimer>

namespace lumaris::program {

EngineViewController::EngineViewController(engine::EngineProject project, AppEntrypoint entrypoint)
    : engine_(std::move(project)) {
    QTimer::singleShot(0, this, [this, entrypoint = std::move(entrypoint)] {
        if (entrypoint) app_ = entrypoint(*this);
    });
}

EngineViewController::~EngineViewController() {
    // App's widgets live in this view and use App's services: App goes before the view does.
    app_.reset();
}

}  // namespace lumaris::program
