/*
 * Cuts batch-file lines into words: TakeBatchWord scans one word off the front of a view, turning
 * quoting on and off at each double quote and expanding %1..%9 and %% when arguments are given.
 * BatchWords calls it until the line is used up and keeps only the words that were found.
 */
#include "platform/batchwords.h"

namespace platform {

namespace {
bool IsBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}
} // namespace

BatchWord TakeBatchWord(QStringView &rest, const BatchWordRules &rules)
{
    BatchWord word;
    bool quoted = false;
    qsizetype i = 0;
    for (; i < rest.size(); ++i) {
        const QChar c = rest[i];
        // This is set again on each character until the word is found, so a "/" that comes from an
        // expanded %1 argument never marks a switch.
        if (!word.Found)
            word.Switch = c == u'/';
        const bool more = i + 1 < rest.size();
        if (c == u'"') {
            quoted = !quoted;
            word.Found = true;
            if (rules.KeepQuotes)
                word.Text += c;
        } else if (!quoted && IsBlank(c)) {
            if (word.Found)
                break;
        } else if (rules.Args && c == u'%' && more && rest[i + 1] == u'%') {
            word.Text += u'%';
            word.Found = true;
            ++i;
        } else if (rules.Args && c == u'%' && more && rest[i + 1] >= u'1' && rest[i + 1] <= u'9') {
            // "%3" gives index 2; a missing argument adds nothing and leaves Found unchanged.
            const qsizetype n = rest[i + 1].unicode() - u'1';
            if (n < rules.Args->size()) {
                word.Text += rules.Args->at(n);
                word.Found = true;
            }
            ++i;
        } else {
            word.Text += c;
            word.Found = true;
        }
    }
    rest = rest.mid(i);
    while (!rest.isEmpty() && IsBlank(rest.front()))
        rest = rest.mid(1);
    if (!word.Found)
        word.Switch = false;
    return word;
}

QList<BatchWord> BatchWords(QStringView line, const BatchWordRules &rules)
{
    QList<BatchWord> words;
    // Each call consumes at least one character of a non-empty line, so the loop ends.
    while (!line.isEmpty()) {
        BatchWord word = TakeBatchWord(line, rules);
        if (word.Found)
            words << std::move(word);
    }
    return words;
}

} // namespace platform
