#include "server/store/demo.h"

#include "server/protocol/layout.h"

#include <QRandomGenerator>

using namespace Qt::StringLiterals;

namespace server {

namespace {

struct Dish
{
    const char16_t *Text;
    qint64 PriceOre;
};

const Dish kDishes[] = {
    {u"Pizza Margherita", 15900},
    {u"Pizza Pepperoni", 18900},
    {u"Pizza Kjøttdeig", 18900},
    {u"Pizza Skinke og sopp", 17900},
    {u"Hvitløksbrød", 4900},
    {u"Kebab i pita", 13900},
    {u"Hamburger med pommes frites", 16900},
    {u"Cæsarsalat", 14900},
    {u"Coca-Cola 1,5 l", 4500},
    {u"Farris 0,5 l", 3200},
    {u"Sjokoladekake", 5900},
    {u"Spaghetti bolognese", 16500},
};

const char16_t *const kStreets[] = {
    u"Storgata",   u"Kirkeveien", u"Bjørnstjerne Bjørnsons gate",
    u"Løkkeveien", u"Åsveien",    u"Fjordgata",
    u"Ørneveien",  u"Skolegata",  u"Bakkehaugen",
    u"Sjøgata",
};

const char16_t *const kNames[] = {
    u"Ola Nordmann",    u"Kari Hansen",  u"Per Olsen",  u"Åse Johansen", u"Bjørn Larsen",
    u"Ingrid Pedersen", u"Øystein Berg", u"Mette Dahl", u"Lars Ødegård", u"Siri Haugen",
};

const char16_t *const kPayments[] = {u"Kontant", u"Kort", u"Vipps", u"Faktura"};

const char16_t *const kComments[] = {
    u"", u"", u"Ring på døren", u"Bakdøren, 2. etasje", u"Ekstra ost", u"",
};

} // namespace

NewOrder DemoOrder(quint32 seed)
{
    QRandomGenerator rng(seed);
    NewOrder o;
    o.Customer = QString::fromUtf16(kNames[rng.bounded(int(std::size(kNames)))]);
    o.Address = QString::fromUtf16(kStreets[rng.bounded(int(std::size(kStreets)))]) + u' ' +
                QString::number(rng.bounded(1, 120));
    if (rng.bounded(3) == 0)
        o.Address += u' ' + QChar(u'A' + rng.bounded(4));
    o.Phone = QString::number(rng.bounded(4) < 3 ? 9 : 4) +
              QString::number(rng.bounded(1000000, 9999999));
    o.MapRef = QChar(u'A' + rng.bounded(8)) + QString::number(rng.bounded(1, 9));
    o.Payment = QString::fromUtf16(kPayments[rng.bounded(int(std::size(kPayments)))]);
    o.Comment = QString::fromUtf16(kComments[rng.bounded(int(std::size(kComments)))]);
    o.DeliveryOre = 4900;
    const int dishes = rng.bounded(1, 5);
    for (int i = 0; i < dishes; ++i) {
        const Dish &d = kDishes[rng.bounded(int(std::size(kDishes)))];
        o.Items.push_back({rng.bounded(1, 4), QString::fromUtf16(d.Text), d.PriceOre});
    }
    return o;
}

bool SeedDemo(Storage &db, const QDateTime &now)
{
    if (db.FindDepartment(DemoCompanyId, DemoDepartmentNo))
        return false;
    db.AddCompany(DemoCompanyId, u"Pizzabakeriet Demo AS"_s);
    const qint64 dept = db.AddDepartment(DemoCompanyId, DemoDepartmentNo, u"Avd. Sentrum"_s,
                                         DemoPassword, DemoCancelPassword);
    const struct
    {
        const char16_t *Name;
        const char16_t *Mobile;
    } staff[] = {
        {u"Kari Sjåfør", u"91234501"},   {u"Ole Bråten", u"91234502"},
        {u"Åsmund Økland", u"91234503"}, {u"Lise Ærø", u"91234504"},
        {u"Per Hansen", u"91234505"},
    };
    std::vector<qint64> drivers;
    for (int i = 0; i < 5; ++i)
        drivers.push_back(db.AddEmployee(dept, i + 1, QString::fromUtf16(staff[i].Name),
                                         QString::fromUtf16(staff[i].Mobile)));

    // Yesterday's orders, all delivered and settled, for the history.
    const QDateTime yesterday = now.addDays(-1);
    std::vector<qint64> old;
    for (int i = 0; i < 6; ++i) {
        const qint64 k = db.AddOrder(dept, DemoOrder(1000 + i), yesterday.addSecs(-3600 * (6 - i)));
        db.ConfirmPrinted(dept, k, yesterday);
        db.DriveOut(dept, k, drivers[size_t(i % 2)], yesterday);
        old.push_back(k);
    }
    db.SettleDelivered(dept, old, yesterday);
    const Department d = *db.FindDepartment(DemoCompanyId, DemoDepartmentNo);
    // Yesterday's drivers settled, then the department, so "Ans. opp" and
    // "Avd. opp" today cover today.
    for (const qint64 driver : {drivers[0], drivers[1]}) {
        const Employee e = *db.EmployeeByKey(dept, driver);
        db.MakeSettlement(dept, SettlementKind::Employee, driver, yesterday,
                          [&](qint64 key, const std::vector<Order> &orders) {
                              return SettlementPrintout(d, SettlementKind::Employee, key, &e,
                                                        orders, yesterday);
                          });
    }
    db.MakeSettlement(dept, SettlementKind::Department, 0, yesterday,
                      [&](qint64 key, const std::vector<Order> &orders) {
                          return SettlementPrintout(d, SettlementKind::Department, key, nullptr,
                                                    orders, yesterday);
                      });

    // Today: two delivered, three out with drivers (two of them with Ole,
    // employee 2, for a delivery settlement to try), one printed and waiting,
    // one cancelled and two new ones that the desk prints when it starts.
    std::vector<qint64> today;
    for (int i = 0; i < 9; ++i)
        today.push_back(db.AddOrder(dept, DemoOrder(2000 + i), now.addSecs(-300 * (9 - i))));
    for (int i = 0; i < 7; ++i)
        db.ConfirmPrinted(dept, today[size_t(i)], now);
    db.DriveOut(dept, today[0], drivers[0], now.addSecs(-1800));
    db.DriveOut(dept, today[1], drivers[0], now.addSecs(-1700));
    db.SetExtraDiscount(dept, today[1], 20);
    db.SettleDelivered(dept, {today[0], today[1]}, now.addSecs(-600));
    db.DriveOut(dept, today[2], drivers[1], now.addSecs(-900));
    db.DriveOut(dept, today[3], drivers[2], now.addSecs(-600));
    db.DriveOut(dept, today[4], drivers[1], now.addSecs(-480));
    db.Cancel(dept, today[6], DemoCancelPassword, now.addSecs(-120));
    return true;
}

} // namespace server
