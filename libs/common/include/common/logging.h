#pragma once
// One logging category per module, named after the module (for example
// "zolvix_ext_voxmark.WorkbenchWindow"). Declare in a header with VOXMARK_LOGGER_DECLARE(name)
// and define once in a source file with VOXMARK_LOGGER(name, "module.name"); log with
// qCInfo(name, "text %s", arg) (printf-style arguments).

#include <QLoggingCategory>

#define VOXMARK_LOGGER_DECLARE(ident) Q_DECLARE_LOGGING_CATEGORY(ident)
// Debug lines are off by default; info and above are on.
#define VOXMARK_LOGGER(ident, module) Q_LOGGING_CATEGORY(ident, module, QtInfoMsg)
