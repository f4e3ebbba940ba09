/*
 * Turns the one-line login reply into its five fields and back, splitting and joining at the field
 * separator; the department key stays text until Key reads its number.
 */
#include "shared/protocol.h"

#include "shared/text.h"

namespace shared {

std::optional<LoginReply> LoginReply::Parse(QStringView line)
{
    const QList<QStringView> f = line.split(FieldSeparator);
    if (f.size() < 5)
        return std::nullopt;
    LoginReply r;
    // Anything but T, even lowercase, is a refusal.
    r.Accepted = f[0] == Yes;
    r.CompanyName = f[1].toString();
    r.DepartmentKey = f[2].toString();
    r.DepartmentName = f[3].toString();
    r.Tag = f[4].toString();
    return r;
}

QString LoginReply::Format() const
{
    QString line = (Accepted ? Yes : No).toString();
    line += FieldSeparator + CompanyName + FieldSeparator + DepartmentKey + FieldSeparator +
            DepartmentName + FieldSeparator + Tag;
    return line;
}

double LoginReply::Key() const
{
    return LeadingNumber(DepartmentKey);
}

} // namespace shared
