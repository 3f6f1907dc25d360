// The flash sequence against the simulated STM32 bootloader: phases in
// order, the erase going on into the download, the verify's comparison, and
// every image released whichever way a phase ends.
#include "firmware/uDfuJob.h"

#include "firmware/STDFUFiles.h"
#include "firmware/SimulatedDfuFixture.h"
#include "firmware/uDfuImage.h"

#include <vector>

using namespace simdfu;

namespace {

using TState = TDfuJobStatus::TState;

// Fixture for driving TDfuJob through whole phases: it builds images the job takes over, polls a
// launched job to its end, and keeps the loaded mapping in FMap while a prepared job uses it.
class DfuJob : public SimulatedDfuTest {
protected:
    // A fresh image owned by the caller (the job takes it).
    TDfuImageOwner OwnedImage(std::vector<TDfuElement> elements)
    {
        TDfuImage image;
        image.Name = "Internal Flash  ";
        image.Elements = std::move(elements);
        // The registered handle goes into an owner that each Prepare call takes, so the test
        // itself never destroys the image.
        return TDfuImageOwner(DfuImageRegister(std::move(image)));
    }

    // Launches the prepared phase and polls to its end, finishing every phase
    // that reaches 100 %; returns the last status and the phases seen.
    TDfuJobStatus RunToEnd(TDfuJob &AJob, std::vector<TDfuPhase> *APhases = nullptr)
    {
        DfuOperationContext launch;
        // A refused launch never reaches the polling loop; the synthetic LaunchFailed status
        // carries the launch context, so callers can still read its ErrorCode.
        if (!AJob.Launch(launch)) {
            TDfuJobStatus failed;
            failed.State = TState::LaunchFailed;
            failed.Context = launch;
            return failed;
        }
        TDfuJobStatus status;
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                status = AJob.Poll();
                // A phase is recorded only when it differs from the last one recorded, so many
                // polls in one phase give a single entry, e.g. {Erase, Download}.
                if (APhases && (APhases->empty() || APhases->back() != status.Phase))
                    APhases->push_back(status.Phase);
                // A phase at 100 % is finished here, which starts the next one (erase into
                // download); when the job is still running after that, the new phase is recorded
                // at once and the next poll adds no duplicate.
                if (status.State == TState::Running && status.Percent == 100) {
                    status = AJob.Finish();
                    if (status.State == TState::Running && APhases)
                        APhases->push_back(status.Phase);
                }
                // Any state other than Running ends the loop, whether Complete, Failed or another
                // end state; waitFor gives up after 30000 ms and the EXPECT reports it.
                return status.State != TState::Running;
            },
            30000));
        return status;
    }

    // Each call reloads the mapping from the simulated device's interface path into FMap and hands
    // back entry 0, the first target.
    MAPPING *Map()
    {
        EXPECT_EQ(FMap.Load(FSim->InterfacePath().c_str()), STDFU_NOERROR);
        return FMap.Entry(0);
    }

    // Holds the mapping returned by Map; resetting it releases the mapping, which the leave step
    // below does before running.
    TDfuMappingOwner FMap;
};

TEST_F(DfuJob, UpgradeVerifyAndLeaveRunInOrderAndLeaveTheFlashAsTheFile)
{
    TSimulatedBootloader &sim = Plug();
    // The first element (5000 bytes) stays inside the sector at 0x08000000, and the second starts
    // 0x100 bytes into the sector at 0x08004000, so two sectors must be erased.
    const std::vector<TDfuElement> elements = {{0x08000000, Pattern(5000, 1)}, {0x08004100, Pattern(300, 2)}};
    TDfuJob job;
    job.SetDevice(sim.InterfacePath());

    ASSERT_TRUE(job.PrepareUpgrade(OwnedImage(elements), Map()));
    // The transfer size is the sum of the element lengths: 5000 + 300 = 5300.
    EXPECT_EQ(job.TransferSize(), 5300u);
    EXPECT_NE(job.BufferedImage(), DFU_NO_HANDLE);
    std::vector<TDfuPhase> phases;
    TDfuJobStatus status = RunToEnd(job, &phases);
    EXPECT_EQ(status.State, TState::Complete);
    EXPECT_EQ(phases, (std::vector<TDfuPhase>{TDfuPhase::Erase, TDfuPhase::Download}));
    // The erase covers whole sectors, so 0x08004100 leads to erasing the sector at 0x08004000
    // rather than the element's own start address.
    EXPECT_EQ(sim.Stats().ErasedAddresses, (std::vector<std::uint32_t>{0x08000000, 0x08004000}));
    for (const TDfuElement &e : elements)
        EXPECT_EQ(sim.Memory(e.Address, std::uint32_t(e.Data.size())), e.Data);
    // Once the download has completed, the job no longer holds the download image it had buffered.
    EXPECT_EQ(job.BufferedImage(), DFU_NO_HANDLE);

    ASSERT_TRUE(job.PrepareVerify(OwnedImage(elements), Map()));
    EXPECT_EQ(RunToEnd(job).State, TState::Complete);
    EXPECT_EQ(job.Comparison().Kind, TDfuVerifyResult::TKind::Equal);

    // A bit the device gets wrong: the first differing address and both bytes.
    sim.FlipBitOnRead(0x08004100 + 7, 0x40);
    ASSERT_TRUE(job.PrepareVerify(OwnedImage(elements), Map()));
    EXPECT_EQ(RunToEnd(job).State, TState::Complete);
    const TDfuVerifyResult diff = job.Comparison();
    EXPECT_EQ(diff.Kind, TDfuVerifyResult::TKind::Different);
    EXPECT_EQ(diff.Address, 0x08004100u + 7);
    EXPECT_EQ(diff.FileByte, elements[1].Data[7]);
    EXPECT_EQ(diff.ReadByte, std::uint8_t(elements[1].Data[7] ^ 0x40));

    // The leave is prepared with an explicit start address; resetting FMap before the run shows
    // that the leave needs the mapping only while it is being prepared.
    job.PrepareLeave(Map(), 0x08004000);
    FMap.Reset();
    EXPECT_EQ(RunToEnd(job).State, TState::Complete);
    EXPECT_TRUE(sim.Stats().HasJumped);
    EXPECT_EQ(sim.Stats().JumpAddress, 0x08004000u);
}

TEST_F(DfuJob, AMassEraseGoesOnIntoTheDownloadAndAnUploadHandsOverTheBytesRead)
{
    TSimulatedBootloader &sim = Plug();
    // These two bytes lie outside the image, so a sector erase of 0x08000000 leaves them alone;
    // only the mass erase turns them into 0xFF.
    sim.SetMemory(0x08030000, {0x12, 0x34});
    TDfuJob job;
    job.SetDevice(sim.InterfacePath());
    // The extra true asks for a mass erase, which shows up as the MassErase phase in place of
    // Erase.
    ASSERT_TRUE(job.PrepareUpgrade(OwnedImage({{0x08000000, Pattern(100, 3)}}), Map(), true));
    std::vector<TDfuPhase> phases;
    EXPECT_EQ(RunToEnd(job, &phases).State, TState::Complete);
    EXPECT_EQ(phases, (std::vector<TDfuPhase>{TDfuPhase::MassErase, TDfuPhase::Download}));
    EXPECT_EQ(sim.Stats().MassErases, 1);
    EXPECT_EQ(sim.Memory(0x08030000, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));

    // The upload image is a zero-filled template with the same address and length as the
    // downloaded data; TakeReadImage then gives back the bytes actually read, here Pattern(100,
    // 3).
    ASSERT_TRUE(job.PrepareUpload(OwnedImage({{0x08000000, std::vector<std::uint8_t>(100, 0)}}), Map()));
    EXPECT_EQ(RunToEnd(job).State, TState::Complete);
    const TDfuImageOwner read = job.TakeReadImage();
    ASSERT_TRUE(read);
    EXPECT_EQ(DfuImageSnapshot(read.Get())->Elements[0].Data, Pattern(100, 3));
}

TEST_F(DfuJob, AFailureInEachPhaseEndsTheJobAndReleasesItsImages)
{
    // DFU status codes as the device reports them in bStatus.
    constexpr std::uint8_t errERASE = 4, errPROG = 6;
    const struct {
        const char *Name;
        TSimPhase Phase;
        std::uint8_t Status;
        TDfuPhase Failed;
        bool DownloadImageKept; // kept after a failed erase, for the next launch
    } rows[] = {
        {"erase", TSimPhase::Erase, errERASE, TDfuPhase::Erase, true},
        {"download", TSimPhase::Download, errPROG, TDfuPhase::Download, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Name);
        TSimulatedBootloader &sim = Plug();
        sim.FailInPhase(row.Phase, row.Status);
        // Baseline image count, taken before the job exists, so the checks below see only the
        // images this job adds.
        const std::size_t images = DfuImageCount();
        {
            TDfuJob job;
            job.SetDevice(sim.InterfacePath());
            ASSERT_TRUE(job.PrepareUpgrade(OwnedImage({{0x08000000, Pattern(3000, 4)}}), Map()));
            const TDfuJobStatus status = RunToEnd(job);
            EXPECT_EQ(status.State, TState::Failed);
            EXPECT_EQ(status.Phase, row.Failed);
            // The unary + turns the error field into a plain integer for EXPECT_EQ.
            EXPECT_EQ(+status.Context.ErrorCode, STDFUPRT_DFUERROR);
            EXPECT_EQ(status.Context.LastStatus.bStatus, row.Status);
            EXPECT_FALSE(job.Running());
            EXPECT_EQ(job.BufferedImage() != DFU_NO_HANDLE, row.DownloadImageKept);
            // A download image kept after a failed erase is the only image that may remain while
            // the job still exists.
            EXPECT_EQ(DfuImageCount(), images + (row.DownloadImageKept ? 1 : 0));
        }
        EXPECT_EQ(DfuImageCount(), images);
    }
}

TEST_F(DfuJob, ALaunchRefusedOrAJobStoppedMidPhaseLeavesNothingBehind)
{
    TSimBootloaderConfig slow; // nominal timing: the erase takes a while
    TSimulatedBootloader &sim = Plug(slow);
    const std::size_t images = DfuImageCount();

    // A second launch on a device whose operation runs is refused at once.
    DfuOperationContext context;
    TDfuJob first;
    first.SetDevice(sim.InterfacePath());
    ASSERT_TRUE(first.PrepareUpgrade(OwnedImage({{0x08000000, Pattern(100, 5)}}), Map()));
    // With nominal timing the erase takes a while, so the device is still busy when the second job
    // tries to launch.
    ASSERT_TRUE(first.Launch(context));
    TDfuJob second;
    second.SetDevice(sim.InterfacePath());
    second.PrepareUpgrade(OwnedImage({{0x08000000, Pattern(100, 6)}}), Map());
    // The refusal happens at launch: the second job stays Idle and has already let go of its
    // buffered image.
    EXPECT_FALSE(second.Launch(context));
    EXPECT_EQ(+context.ErrorCode, STDFUPRT_ALREADYRUNNING);
    EXPECT_EQ(second.Phase(), TDfuPhase::Idle);
    EXPECT_EQ(second.BufferedImage(), DFU_NO_HANDLE);

    // Dropped while it erases: stopped, joined, images gone.
    first.Stop();
    EXPECT_FALSE(first.Running());
    EXPECT_EQ(DfuImageCount(), images);
}

} // namespace
