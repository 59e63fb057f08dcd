#pragma once
// Where the program keeps the files it writes for itself (settings, the
// encrypted image): beside the program when that directory is writable, else
// in the user's config directory.
#include <QString>

namespace AppPaths {

// The program's own directory.
QString programDir();
// The user's config directory for this program (created on demand).
QString userConfigDir();
// programDir() when writable, else userConfigDir(), created when missing.
QString writableDir();
// writableDir() joined with the file name, e.g. "ConfigInfo.ini".
QString filePath(const QString& fileName);

// Tests pin both directories; empty texts restore the normal lookup.
void setOverrides(const QString& programDir, const QString& userConfigDir);

} // namespace AppPaths
