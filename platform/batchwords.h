#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

// How both batch runners cut a line of a batch file into words.
namespace platform {

struct BatchWord
{
    QString Text;
    // Began with "/" as written in the batch file ("/b"), not as a path
    // that came from an argument.
    bool Switch = false;
    // False when nothing but blanks (or arguments that were not given) was left.
    bool Found = false;
};

struct BatchWordRules
{
    // Keep the double quotes in the word instead of dropping them.
    bool KeepQuotes = false;
    // With arguments, %1..%9 become them as whole words, so a path with
    // blanks stays one word, and %% is a percent sign; without, "%" is
    // an ordinary character.
    const QStringList *Args = nullptr;
};

// Takes the next word off the front of rest: blanks end it, double quotes
// group blanks into it. rest keeps the raw remainder with its leading blanks
// removed.
BatchWord TakeBatchWord(QStringView &rest, const BatchWordRules &rules = {});

// Every word of the line.
QList<BatchWord> BatchWords(QStringView line, const BatchWordRules &rules = {});

} // namespace platform
