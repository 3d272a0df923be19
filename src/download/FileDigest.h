#pragma once
// The SHA-256 of a file while it is being written: the bytes are fed as they
// go to disk, so the digest is ready when the last byte is, without reading
// the file again. A transfer that resumes a partial file feeds that file's
// head once (AddFile) and then the new bytes.
//
// TDigestFile is a QFile whose written bytes feed a TFileDigest: hand it to
// anything that writes through a QIODevice (the FTP client does).
//
// Threads. One TFileDigest is used by one thread at a time (the worker that
// writes the file); hand it over with the usual care (a join, a lock). The
// free functions may run on any thread.
//
// Failures. AddFile says when the file could not be read up to the length
// asked; the digest then covers what it read, and Bytes() tells how much.
// A write that fails feeds nothing, so Bytes() never runs ahead of the file.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class TFileDigest
{
public:
    TFileDigest();
    ~TFileDigest();
    TFileDigest(const TFileDigest &) = delete;
    TFileDigest &operator=(const TFileDigest &) = delete;

    // Forgets everything: the digest of no bytes.
    void Reset();
    void Add(const char *Data, qint64 Length);
    // Feeds the first Length bytes of the file FileName; false when it holds
    // fewer or cannot be read.
    bool AddFile(const QString &FileName, qint64 Length);
    // Bytes fed since the last Reset.
    qint64 Bytes() const { return FBytes; }
    // The digest of the bytes fed so far, as 64 lower-case hex digits; the
    // digest goes on unchanged.
    QString HexDigest() const;

private:
    struct TState;
    std::unique_ptr<TState> FState;
    qint64 FBytes = 0;
};

// A file whose written bytes also go to a digest (not owned; must outlive
// the writes). Reading and everything else is plain QFile.
class TDigestFile : public QFile
{
public:
    TDigestFile(const QString &FileName, TFileDigest &Digest);

protected:
    qint64 writeData(const char *Data, qint64 Length) override;

private:
    TFileDigest &FDigest;
};

// The SHA-256 (64 lower-case hex digits) of the whole file FileName; empty
// when it cannot be read to its end. Stops early, returning empty, when
// Cancelled (may be null) turns true; Progress (may be null) hears the bytes
// read so far now and then.
QString FileSha256(const QString &FileName, const std::atomic<bool> *Cancelled = nullptr,
                   const std::function<void(qint64)> &Progress = {});
