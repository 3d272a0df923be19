#pragma once
// The check of a finished song file: its size, then whether the music video
// is playable (ProbeSong), then its SHA-256 (VerifySongFile).
//
// ProbeSong: a music video is playable when the container is
// recognised from the file's content (never its name: the partial file ends
// in ".td"), it opens, it has a video stream and a duration above 0, and
// video frames decode both at its start and in its last second.
//
// A file whose content no demuxer recognises with confidence (a container
// the probe does not know, or no media at all) cannot be judged: the verdict
// says so and the caller decides on other grounds (the size).
//
// Threads. Both functions may run on any thread, several at once; it blocks for
// the reads (a few hundred kilobytes at the start and end of the file).
//
// Failures. Everything that goes wrong is a verdict with a reason, never an
// exception; a file that cannot be read at all is Damaged.
#include <QString>

struct TSongProbeResult
{
    enum TVerdict { Good, Damaged, Unknown };
    TVerdict Verdict = Unknown;
    // The demuxer that recognised the content ("mpeg", "mpegts", "mov,mp4,...",
    // "matroska,webm"); empty when none did.
    QString Format;
    // What failed (Damaged) or why the file could not be judged (Unknown), as
    // a text for the operator; empty for Good.
    QString Reason;
    // Seconds; 0 when unknown.
    double Duration = 0;
};

TSongProbeResult ProbeSong(const QString &FileName);

struct TSongCheck
{
    bool Passed = false;
    // What failed, for "文件已损坏：<Reason>"; empty when passed.
    QString Reason;
    // For the task's log: how the file passed (decoded, or on its size alone
    // because its container is not known) or why it failed.
    QString Note;
    // SHA-256 of the file, 64 lower-case hex digits (also of a failed file
    // whose size was right; empty when the size was wrong).
    QString Sha256;
};

// Checks the finished file FileName: its size must be ExpectedSize (when not
// negative), its media must not be Damaged; an Unknown container passes on
// the size alone. KnownSha256, when not empty, is the digest taken while the
// file was written (it is not read again for it).
TSongCheck VerifySongFile(const QString &FileName, qint64 ExpectedSize, const QString &KnownSha256 = QString());
