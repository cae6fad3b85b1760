#include <QLabel>

#include "base/build_settings.h"
#include "base/lang.h"

// Entry of the application module: the host calls this to build the window's content.
// The full start-up sequence grows here with the application core.
extern "C" Q_DECL_EXPORT QWidget* nolvaraCreateRoot(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setText(nolvara::tx("Нолвара ВПН", "Nolvara VPN") + QStringLiteral(" v") +
                   QString::fromLatin1(nolvara::settings::kVersion));
    label->setAlignment(Qt::AlignCenter);
    return label;
}
