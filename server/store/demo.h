#pragma once

#include "server/store/storage.h"

#include <QDateTime>

// Demo data: a company, a department and a day of orders to try the desk on.
namespace server {

inline const QString DemoCompanyId = QStringLiteral("1001");
inline constexpr int DemoDepartmentNo = 1;
inline const QString DemoPassword = QStringLiteral("DEMO");
inline const QString DemoCancelPassword = QStringLiteral("ANNULER");

// Creates the demo company, department, five employees and a day of orders
// (new, printed, out with a driver, delivered and settled, cancelled) up to
// now. Does nothing and gives false when the demo department exists.
bool SeedDemo(Storage &storage, const QDateTime &now);

// An order with a plausible customer, address and a few dishes; seed picks
// which, so the same seed gives the same order.
NewOrder DemoOrder(quint32 seed);

} // namespace server
