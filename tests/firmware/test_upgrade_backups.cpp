// The backups an upgrade makes: the flash the new image replaces, read back
// from the simulated bootloader into a DfuSe file, a protected flash told
// apart, and the backups of one controller found newest first.
#include "firmware/uUpgradeBackups.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "firmware/SimulatedDfuFixture.h"
#include "firmware/uDfuOwners.h"
#include "firmware/uDfuSeFile.h"
#include "support/QStringPrinters.h"

using namespace simdfu;

namespace {

// Fixture: each test gets the simulated bootloader set up by SimulatedDfuTest, and a temporary
// directory installed as XDG_DATA_HOME. Anything the backup code places under the data home
// therefore lands in that directory.
class UpgradeBackups : public SimulatedDfuTest {
protected:
    void SetUp() override
    {
        SimulatedDfuTest::SetUp();
        ASSERT_TRUE(FHome.isValid());
        // The earlier value is kept so that TearDown can put it back once the temporary directory
        // is gone.
        FOldHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", FHome.path().toUtf8());
    }
    void TearDown() override
    {
        // The mapping is released first, while the simulated device it was loaded from still
        // exists.
        FMap.Reset();
        qputenv("XDG_DATA_HOME", FOldHome);
        SimulatedDfuTest::TearDown();
    }
    // Each call loads the memory map of whichever simulator is plugged at that moment and returns
    // its first entry. A test that plugs a second simulator must call it again. A failed load is
    // recorded as a failure, but Entry(0) is still returned.
    MAPPING *Map()
    {
        EXPECT_EQ(FMap.Load(FSim->InterfacePath().c_str()), STDFU_NOERROR);
        return FMap.Entry(0);
    }
    // A DfuSe file with one target holding the elements.
    std::string NewFirmwareFile(std::vector<TDfuElement> AElements)
    {
        TDfuSeContent content;
        content.Vid = 0x0483;
        content.Pid = 0xDF11;
        content.Bcd = 0x2200;
        TDfuImage image;
        image.Name = "Internal Flash  ";
        image.Elements = std::move(AElements);
        content.Images.push_back(std::move(image));
        // Every call writes the same new.dfu, so a second call in one test overwrites the first
        // file.
        const std::string path = (FHome.path() + QStringLiteral("/new.dfu")).toStdString();
        std::string error;
        EXPECT_TRUE(WriteDfuSeFile(path, content, error)) << error;
        return path;
    }

    QTemporaryDir FHome;
    QByteArray FOldHome;
    TDfuMappingOwner FMap;
};

TEST_F(UpgradeBackups, TheSectorsTheNewImageReplacesAreSavedAsADfuSeFile)
{
    // 16 KiB sectors from 0x08000000: an image in the first and the third.
    TSimulatedBootloader &sim = Plug();
    // 49152 bytes of known content over three 16 KiB sectors, starting at 0x08000000, 0x08004000
    // and 0x08008000.
    const std::vector<std::uint8_t> old = Pattern(3 * 16 * 1024, 9);
    sim.SetMemory(0x08000000, old);
    // The first element covers 0x08000100 to 0x08000357, inside sector 0. The second covers
    // 0x08008010 to 0x08008037, inside sector 2. Neither touches sector 1.
    const std::string file = NewFirmwareFile({{0x08000100, Pattern(600, 1)}, {0x08008010, Pattern(40, 2)}});
    const QString out = FirmwareBackupPath(QStringLiteral("A1"), QDateTime::currentDateTimeUtc());
    // Starting at -1 lets the first reported percentage, even 0, pass the non-decreasing check.
    int last = -1;
    const TFirmwareBackupOutcome outcome
        = SaveFirmwareBackup(sim.InterfacePath(), Map(), file, 0, out, 0x0483, 0xDF11, 0x2200, [&](int APercent) {
              EXPECT_GE(APercent, last);
              last = APercent;
              return true;
          });
    ASSERT_EQ(outcome.Kind, TFirmwareBackupOutcome::TKind::Saved) << outcome.Error.toStdString();
    EXPECT_EQ(last, 100);

    TDfuSeContent saved;
    TDfuSeInfo info;
    std::string error;
    ASSERT_TRUE(ReadDfuSeFile(out.toStdString(), saved, info, true, error)) << error;
    EXPECT_EQ(saved.Vid, 0x0483);
    EXPECT_EQ(saved.Pid, 0xDF11);
    ASSERT_EQ(saved.Images.size(), 1u);
    const auto &elements = saved.Images[0].Elements;
    ASSERT_EQ(elements.size(), 2u);
    // Whole sectors, as the erase takes them; the sector between is not read.
    EXPECT_EQ(elements[0].Address, 0x08000000u);
    // Sector 0 holds old bytes 0 to 16383, and sector 2 holds old bytes 32768 to 49151.
    EXPECT_EQ(elements[0].Data, std::vector<std::uint8_t>(old.begin(), old.begin() + 16 * 1024));
    EXPECT_EQ(elements[1].Address, 0x08008000u);
    EXPECT_EQ(elements[1].Data, std::vector<std::uint8_t>(old.begin() + 32 * 1024, old.end()));
    EXPECT_TRUE(sim.Stats().ErasedAddresses.empty()); // only read
    // The one saved file is the only backup listed for serial A1.
    EXPECT_EQ(FirmwareBackupsOf(QStringLiteral("A1")), QStringList{out});
}

TEST_F(UpgradeBackups, AProtectedFlashIsToldApartFromAFailure)
{
    // The same fast configuration as the other tests, but with the flash read-protected.
    TSimBootloaderConfig config = FastBootloader();
    config.ReadProtected = true;
    TSimulatedBootloader &sim = Plug(config);
    const std::string file = NewFirmwareFile({{0x08000000, Pattern(100, 1)}});
    const QString out = FirmwareBackupPath(QStringLiteral("A1"), QDateTime::currentDateTimeUtc());
    TFirmwareBackupOutcome outcome
        = SaveFirmwareBackup(sim.InterfacePath(), Map(), file, 0, out, 0x0483, 0xDF11, 0x2200, nullptr);
    EXPECT_EQ(outcome.Kind, TFirmwareBackupOutcome::TKind::ReadProtected);
    // The protected case leaves no file behind.
    EXPECT_FALSE(QFile::exists(out));

    // A fresh simulator without protection; Map() below reloads the mapping from it.
    TSimulatedBootloader &failing = Plug();
    failing.FailInPhase(TSimPhase::Upload, 7 /* errVERIFY */);
    outcome = SaveFirmwareBackup(failing.InterfacePath(), Map(), file, 0, out, 0x0483, 0xDF11, 0x2200, nullptr);
    EXPECT_EQ(outcome.Kind, TFirmwareBackupOutcome::TKind::Failed);
    EXPECT_FALSE(outcome.Error.isEmpty());
    EXPECT_FALSE(QFile::exists(out));

    // An image outside the device's map is refused before anything is read.
    failing.ResetStats();
    // 0x30000000 lies outside the device's map. A GetStatusCount of zero shows that no request
    // reached the device.
    const std::string outside = NewFirmwareFile({{0x30000000, Pattern(10, 1)}});
    outcome = SaveFirmwareBackup(failing.InterfacePath(), Map(), outside, 0, out, 0x0483, 0xDF11, 0x2200, nullptr);
    EXPECT_EQ(outcome.Kind, TFirmwareBackupOutcome::TKind::Failed);
    EXPECT_EQ(failing.Stats().GetStatusCount, 0);
}

TEST_F(UpgradeBackups, BackupsAreFoundByTheirSerialNewestFirst)
{
    // The second time is the later one, so mine lists its path first.
    const QDateTime first(QDate(2026, 12, 1), QTime(8, 0, 0), Qt::UTC);
    const QDateTime second(QDate(2026, 12, 13), QTime(9, 30, 5), Qt::UTC);
    // The files are made directly with QFile, which creates no folders, so the folder must exist
    // first.
    ASSERT_TRUE(QDir().mkpath(UpgradeBackupFolder()));
    const QStringList mine
        = {FirmwareBackupPath(QStringLiteral("A1"), second), FirmwareBackupPath(QStringLiteral("A1"), first)};
    // A serial that only begins with A1, another serial, and a settings backup of A1: none of
    // these may be listed for A1.
    const QStringList others
        = {FirmwareBackupPath(QStringLiteral("A1-2"), second), FirmwareBackupPath(QStringLiteral("B7"), second),
           SettingsBackupPath(QStringLiteral("A1"), second)};
    for (const QString &path : mine + others) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(FirmwareBackupsOf(QStringLiteral("A1")), mine);
    // The name is the serial, the UTC time in the form yyyyMMdd, T, HHmmss, Z, and then
    // -firmware.dfu.
    EXPECT_TRUE(mine.first().endsWith(QStringLiteral("/backups/A1-20261213T093005Z-firmware.dfu")))
        << mine.first().toStdString();
    // Characters a file name cannot carry are replaced, not dropped.
    EXPECT_EQ(BackupSerialPart(QStringLiteral("ab/c:d ")), QStringLiteral("ab_c_d"));
    // The trailing space in the line above is dropped rather than replaced, giving ab_c_d. A null
    // serial becomes unknown.
    EXPECT_EQ(BackupSerialPart(QString()), QStringLiteral("unknown"));
}

} // namespace
