// The check of a downloaded image against the SHA-256 its manifest names,
// with the digest of "abc" from the SHA-2 standard's examples.
#include "firmware/uFileSha256.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "support/QStringPrinters.h"

namespace {

const QString AbcSha256 = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

TEST(FileSha256, OnlyTheNamedDigestPassesAndEveryRefusalSaysWhy)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("image.hex"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("abc");
    file.close();

    EXPECT_EQ(Sha256Mismatch(path, AbcSha256), QString());
    EXPECT_EQ(Sha256Mismatch(path, AbcSha256.toUpper()), QString());

    const struct {
        const char *What;
        QString Path;
        QString Digest;
        const char *Says;
    } refused[] = {
        {"another digest", path, QString(64, QLatin1Char('0')), "ba7816bf"},
        {"one digit short", path, AbcSha256.left(63), "64 hexadecimal digits"},
        {"not hexadecimal", path, AbcSha256.left(63) + QLatin1Char('g'), "64 hexadecimal digits"},
        {"blanks inside", path, AbcSha256.left(32) + QLatin1Char(' ') + AbcSha256.mid(33), "64 hexadecimal digits"},
        {"no such file", dir.filePath(QStringLiteral("gone.hex")), AbcSha256, "cannot be read"},
    };
    for (const auto &row : refused) {
        SCOPED_TRACE(row.What);
        const QString why = Sha256Mismatch(row.Path, row.Digest);
        EXPECT_TRUE(why.contains(QLatin1String(row.Says))) << why.toStdString();
    }
}

} // namespace
