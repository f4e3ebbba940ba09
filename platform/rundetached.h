#pragma once

#include "platform/batchrunner.h"

#include <QString>
#include <QStringList>

namespace platform {

enum class WindowMode
{
    Normal,
    MinimisedNoFocus,
};

struct DetachedOptions
{
    WindowMode Window = WindowMode::Normal;
    // For a batch file where there is no Windows command shell.
    DeviceMap Devices;
    BatchReport Report;
};

// Starts a program, or a batch file through the command shell, and does not
// wait for it. Where there is no Windows command shell a ".bat" file runs
// through the batch runner. False when it could not be started.
bool RunDetached(const QString &program, const QStringList &args,
                 const DetachedOptions &options = {});

} // namespace platform
