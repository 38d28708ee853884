#pragma once

#include <QString>

// A job failure's text in two lengths. The full text goes to the server, the
// history record and the log; the short one is what a notification or a table
// row has room for. A failure with detail lines (ffmpeg's error output) is
// written as "<head>: <first detail line>\n<more detail lines>".
class FailureSummary {
public:
    // "ffmpeg exited 1" and the tail of its error output give the full text.
    static QString compose(const QString& head, const QString& detail);

    // One line: a single-line text as it is; a multi-line one as its head and
    // the detail line that names the cause ("ffmpeg exited 1: Invalid data
    // found when processing input", "ffmpeg exited 1: prores_aw: ... need
    // YUV422P10 input"), not ffmpeg's generic line after it ("Error
    // initializing output stream ..."). Long results are cut with an ellipsis.
    static QString shortReason(const QString& failureText);

    static constexpr qsizetype maxLength = 240;

private:
    // The line without the noise that makes it hard to read: a leading file
    // path ("/scratch/j1/input.mov: ") and a component's address ("[libx264 @
    // 0x55d0] " becomes "libx264: "). Empty when it says nothing (blank,
    // progress statistics, ffmpeg's closing "Conversion failed!").
    static QString meaningful(const QString& line);
    // A meaningful line that only says that something failed, after its cause.
    static bool isConsequence(const QString& text);
    // A line of ffmpeg's description of its inputs and outputs.
    static bool isReport(const QString& line);
};
