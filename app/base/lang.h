#pragma once

#include <QString>

namespace nolvara {

// The one process-wide language of every user-facing text.
enum class Lang { ru, en };

[[nodiscard]] Lang currentLang();
void setCurrentLang(Lang lang);

// The English text when the current language is English, the Russian text otherwise.
// Both arguments are UTF-8.
[[nodiscard]] QString tx(const char* ru, const char* en);
[[nodiscard]] QString tx(const QString& ru, const QString& en);

}  // namespace nolvara
