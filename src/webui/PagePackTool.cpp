// zantpack: packs a page file for the ui folder, or unpacks one.
//   zantpack IN OUT        packs IN (its extension goes into the header)
//   zantpack -d IN OUT     unpacks IN
#include "PagePack.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

bool ReadAll(const QString &Path, QByteArray &Bytes)
{
    QFile file(Path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    Bytes = file.readAll();
    return true;
}

bool WriteAll(const QString &Path, const QByteArray &Bytes)
{
    QFile file(Path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(Bytes) == Bytes.size() && file.flush();
}

} // namespace

int main(int argc, char **argv)
{
    const bool unpack = argc == 4 && QByteArray(argv[1]) == "-d";
    if (argc != 3 && !unpack) {
        std::fprintf(stderr, "usage: zantpack IN OUT | zantpack -d IN OUT\n");
        return 2;
    }
    const QString in = QFile::decodeName(argv[unpack ? 2 : 1]);
    const QString out = QFile::decodeName(argv[unpack ? 3 : 2]);
    QByteArray bytes;
    if (!ReadAll(in, bytes)) {
        std::fprintf(stderr, "zantpack: cannot read %s\n", argv[unpack ? 2 : 1]);
        return 1;
    }
    QByteArray result;
    if (unpack) {
        QString ext;
        if (!UnpackPage(bytes, result, ext)) {
            std::fprintf(stderr, "zantpack: not a packed file\n");
            return 1;
        }
    } else {
        result = PackPage(bytes, QFileInfo(in).suffix());
    }
    if (!WriteAll(out, result)) {
        std::fprintf(stderr, "zantpack: cannot write %s\n", argv[unpack ? 3 : 2]);
        return 1;
    }
    return 0;
}
