/*
 * Holds the process-wide language in one global, Russian until setCurrentLang changes it; tx
 * chooses its text from it.
 */
#include "base/lang.h"

namespace nolvara {

namespace {
Lang gLang = Lang::ru;
}

Lang currentLang() {
    return gLang;
}

void setCurrentLang(Lang lang) {
    gLang = lang;
}

QString tx(const char* ru, const char* en) {
    // Any language other than English yields the Russian text.
    return QString::fromUtf8(gLang == Lang::en ? en : ru);
}

QString tx(const QString& ru, const QString& en) {
    return gLang == Lang::en ? en : ru;
}

}  // namespace nolvara
