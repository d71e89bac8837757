/*
 * Checks a set of small library calls: partition ids from bitmasks, parent lookup by key, signal
 * masking, the large-buffer allocator, the blackout flag, and the client's capabilities, alone and
 * combined with a server's and a store's. The signal and allocator tests work through globals,
 * because handlers and allocator hooks are plain functions, and they replace those process-wide
 * hooks again at their end. The combining tests start from a server and store that restrict
 * nothing, then tighten single fields to see what changes in the result.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/lodestar/TestSupport.h"
#include "mod_lib/ClientPropertiesCalls.h"
#include "mod_lib/ParentSlots.h"
#include "mod_lib/ScratchPadPartitions.h"
#include "mod_lib/SignalMask.h"

namespace {

std::vector<uint16_t> ids(uint64_t variableMask, uint64_t fixedMask) {
  uint16_t out[OSCLT_SP_MAXIMUM_PARTITIONS];
  // Starts at a value no result can have, so an empty answer has to be written as 0 and can't
  // simply be left over.
  uint16_t count = 0xFFFF;
  EXPECT_EQ(0, osCltUtils_SPGeneratePartitionArrayFromBitmasks(nullptr, variableMask, fixedMask, &count, out));
  return {out, out + count};
}

TEST(ScratchPadPartitions, IdsFromBitmasks) {
  EXPECT_EQ(std::vector<uint16_t>{}, ids(0, 0));
  // Bit n of the first mask gives id 128 + n and bit n of the second gives 512 + n, so bit 1
  // becomes 513. Bit 63 is the exception in both: it gives 255 and 767, not 191 and 575.
  EXPECT_EQ((std::vector<uint16_t>{128, 255, 513}), ids((1ull << 0) | (1ull << 63), 1ull << 1));
  std::vector<uint16_t> all;
  for (uint16_t id = 128; id <= 190; ++id) all.push_back(id);
  all.push_back(255);
  for (uint16_t id = 512; id <= 574; ++id) all.push_back(id);
  all.push_back(767);
  // Full masks give 128 ids, 63 in sequence plus the special last one from each mask, with the
  // first mask's ids placed before the second's.
  EXPECT_EQ(all, ids(~0ull, ~0ull));
  uint16_t count = 0;
  uint16_t out[OSCLT_SP_MAXIMUM_PARTITIONS];
  EXPECT_EQ(-1100, osCltUtils_SPGeneratePartitionArrayFromBitmasks(nullptr, 1, 1, &count, nullptr));
  EXPECT_EQ(-1100, osCltUtils_SPGeneratePartitionArrayFromBitmasks(nullptr, 1, 1, nullptr, out));
}

// Builds a key whose size excludes the terminator. The zero initialisation matters, since the
// lookup refuses keys with stray bytes after the text. The text has to fit into String.
KeyType key(const char* text) {
  KeyType k{};
  k.StringSize = static_cast<uint32_t>(std::strlen(text));
  std::memcpy(k.String, text, k.StringSize);
  return k;
}

// A slot of the active parent list begins with the parent's key.
struct ParentSlot {
  // Has to stay the first member: the lookup is told the size of a slot but not where the key lies
  // in it.
  KeyType ParentKey;
  void* pParentContext;
};

TEST(ParentLookup, FindsOpenParentsByKey) {
  TempDir dir;
  LogContextType log = makeLogContext(dir.file("parents.log"));
  // Slot 1 is left empty, and "parent" in slot 3 is a prefix of "parent-2" in slot 2, so a lookup
  // that compared only the wanted length would stop at 2 instead of 3.
  ParentSlot slots[4] = {{key("a"), nullptr}, {}, {key("parent-2"), nullptr}, {key("parent"), nullptr}};
  uint32_t index = 99;
  KeyType wanted = key("parent-2");
  EXPECT_EQ(0, osCltUtils_FindParentSlot(&log, slots, sizeof(ParentSlot), 4, &wanted, &index));
  EXPECT_EQ(2u, index);
  wanted = key("parent");
  EXPECT_EQ(0, osCltUtils_FindParentSlot(&log, slots, sizeof(ParentSlot), 4, &wanted, &index));
  EXPECT_EQ(3u, index);

  wanted = key("missing");
  EXPECT_EQ(-3216, osCltUtils_FindParentSlot(&log, slots, sizeof(ParentSlot), 4, &wanted, &index));
  // When nothing matches, the index is set to the slot count, one past the last slot.
  EXPECT_EQ(4u, index);
  EXPECT_NE(std::string::npos, readFile(dir.file("parents.log")).find("Invalid ParentObjectKey : missing not found."));

  KeyType empty{};
  // An empty key is refused as invalid; it must not match the empty slot 1.
  EXPECT_EQ(-3219, osCltUtils_FindParentSlot(&log, slots, sizeof(ParentSlot), 4, &empty, &index));
  KeyType stray = key("a");
  stray.String[5] = 'x';  // bytes after the string must be zero
  EXPECT_EQ(-3219, osCltUtils_FindParentSlot(&log, slots, sizeof(ParentSlot), 4, &stray, &index));
  EXPECT_EQ(-1000, osCltUtils_FindParentSlot(&log, nullptr, sizeof(ParentSlot), 4, &wanted, &index));
  EXPECT_EQ(-1100, osCltUtils_FindParentSlot(&log, slots, sizeof(ParentSlot), 4, nullptr, &index));
}

// Masks, raises SIGUSR1 and SIGTERM at itself, and reports what was pending
// before the unmask; the handler counts deliveries afterwards.
std::atomic<int> gDelivered{0};
// Does nothing but raise an atomic counter, since little else is allowed inside a signal handler.
void countSignal(int) { ++gDelivered; }

struct MaskProbe {
  bool usr1Pending = false;
  bool termPending = false;
  // This and the two statuses below start at values the test never expects, so a probe that was
  // not filled in fails the checks.
  int deliveredWhileMasked = -1;
  ErrorNum maskStatus = 1;
  ErrorNum unmaskStatus = 1;
};

void* maskAndRaise(void* argument) {
  auto* probe = static_cast<MaskProbe*>(argument);
  sigset_t previous;
  probe->maskStatus = osCltUtils_MaskSignals(nullptr, &previous);
  // Aimed at this thread on purpose: a signal sent to the whole process could be delivered to
  // another thread that has not masked it.
  pthread_kill(pthread_self(), SIGUSR1);
  pthread_kill(pthread_self(), SIGTERM);
  sigset_t pending;
  sigpending(&pending);
  probe->usr1Pending = sigismember(&pending, SIGUSR1);
  probe->termPending = sigismember(&pending, SIGTERM);
  // Read before the unmask, because the pending signals reach the handler once the old mask is
  // back.
  probe->deliveredWhileMasked = gDelivered.load();
  probe->unmaskStatus = osCltUtils_UnmaskSignals(nullptr, &previous);
  return nullptr;
}

TEST(SignalMasking, SignalsStayPendingUntilUnmasked) {
  struct sigaction action {}, oldUsr1{}, oldTerm{};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  // The handlers must be in place before the thread starts, as the default action of both signals
  // ends the process.
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &oldUsr1));
  ASSERT_EQ(0, sigaction(SIGTERM, &action, &oldTerm));
  gDelivered = 0;
  MaskProbe probe;
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr, maskAndRaise, &probe));
  pthread_join(thread, nullptr);
  // Restored only after the join, when both signals have been delivered to the counting handler.
  sigaction(SIGUSR1, &oldUsr1, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  EXPECT_EQ(0, probe.maskStatus);
  EXPECT_EQ(0, probe.unmaskStatus);
  EXPECT_TRUE(probe.usr1Pending);
  EXPECT_TRUE(probe.termPending);
  EXPECT_EQ(0, probe.deliveredWhileMasked);
  EXPECT_EQ(2, gDelivered.load());  // both delivered on unmask

  sigset_t mask;
  sigset_t previous;
  ASSERT_EQ(0, osCltUtils_MaskSignals(nullptr, &previous));
  // With a null set, pthread_sigmask changes nothing and just returns the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  // These signals report faults of the running thread itself. POSIX leaves the result undefined if
  // one is generated while blocked, so the mask must leave them out.
  for (int fault : {SIGBUS, SIGFPE, SIGILL, SIGSEGV}) EXPECT_FALSE(sigismember(&mask, fault)) << fault;
  EXPECT_TRUE(sigismember(&mask, SIGINT));
  ASSERT_EQ(0, osCltUtils_UnmaskSignals(nullptr, &previous));
  EXPECT_EQ(-1100, osCltUtils_MaskSignals(nullptr, nullptr));
  EXPECT_EQ(-1100, osCltUtils_UnmaskSignals(nullptr, nullptr));
}

// The installed allocator hands out blocks from its own arena.
alignas(16) unsigned char gArena[2 << 20];
size_t gArenaAllocations = 0;
size_t gArenaReleases = 0;
void* arenaAllocate(size_t size) {
  ++gArenaAllocations;
  // There is just one block, so two live allocations would overlap; the test releases the first
  // before anything asks for another.
  return size <= sizeof gArena ? gArena : nullptr;
}
void arenaRelease(void* pointer, size_t size) {
  // Counts a release only if both the pointer and the size fit a large block, so a wrong size
  // handed back shows up as a missing count.
  if (pointer == gArena && size > OSCLT_LARGE_BUFFER_THRESHOLD) ++gArenaReleases;
}

TEST(LargeBuffers, MallocUpTo1MiBInstalledAllocatorAbove) {
  // Half a pair is refused, because a block has to go back through the release that belongs to its
  // allocator.
  EXPECT_EQ(-1100, osClt_SetLargeBufferAllocator(nullptr, arenaRelease));
  EXPECT_EQ(-1100, osClt_SetLargeBufferAllocator(arenaAllocate, nullptr));
  ASSERT_EQ(0, osClt_SetLargeBufferAllocator(arenaAllocate, arenaRelease));
  // Exactly 1 MiB still comes from malloc; one byte more, 1048577 below, goes to the installed
  // allocator.
  void* small = osCltMem_LargeMalloc(1048576);
  ASSERT_NE(nullptr, small);
  EXPECT_NE(static_cast<void*>(gArena), small);
  std::memset(small, 0, 1048576);  // a real malloc block (ASan checks its bounds)
  osCltMem_LargeFree(small, 1048576);
  EXPECT_EQ(0u, gArenaAllocations);

  void* large = osCltMem_LargeMalloc(1048577);
  EXPECT_EQ(static_cast<void*>(gArena), large);
  osCltMem_LargeFree(large, 1048577);
  EXPECT_EQ(1u, gArenaAllocations);
  EXPECT_EQ(1u, gArenaReleases);
  // Replaces the arena with malloc and free, so later large allocations in this process don't all
  // receive the same block. Lambdas without captures convert to the plain function pointers needed
  // here.
  ASSERT_EQ(0, osClt_SetLargeBufferAllocator(
                   [](size_t size) { return std::malloc(size); }, [](void* p, size_t) { std::free(p); }));
}

TEST(Blackout, SetAndClearOnce) {
  uint8_t flag = 0;
  EXPECT_EQ(0, osClt_SetBlackoutNow(&flag, true));
  // Setting a flag that is already set fails with -1200, and clearing one that is already clear
  // with -1201, so a caller can tell a repeated request from a real change.
  EXPECT_EQ(-1200, osClt_SetBlackoutNow(&flag, true));
  EXPECT_EQ(0, osClt_SetBlackoutNow(&flag, false));
  EXPECT_EQ(-1201, osClt_SetBlackoutNow(&flag, false));
  EXPECT_EQ(-1100, osClt_SetBlackoutNow(nullptr, true));
}

}  // namespace

namespace {

TEST(ClientProperties, VersionAndCapabilities) {
  ClientPropertiesType clean{};
  ClientPropertiesType dirty;
  // The same call fills a zeroed and a 0xAB-filled struct. Comparing them byte by byte shows that
  // every byte gets written, including the tail of the string buffer and any padding.
  std::memset(&dirty, 0xAB, sizeof dirty);
  ASSERT_EQ(0, osClt_GetClientProperties(&clean));
  ASSERT_EQ(0, osClt_GetClientProperties(&dirty));
  EXPECT_EQ(0, std::memcmp(&clean, &dirty, sizeof clean));
  EXPECT_EQ(-1100, osClt_GetClientProperties(nullptr));

  EXPECT_EQ(39u, clean.ClientVersionString.StringSize);
  // Also checks the terminator, which the size of 39 does not count.
  EXPECT_STREQ("5.2.0-202604071438-46a85c78-RHEL-x86_64", clean.ClientVersionString.String);
  const ClientCapabilitiesType& c = clean.ClientCapabilities;
  EXPECT_FALSE(c.SupportDedupeStoreSelection);
  EXPECT_FALSE(c.SupportScratchPadRedundancy);
  EXPECT_TRUE(c.SupportDataSessionModesForStorageModeVariableBlock.SupportHighBWWrite);
  EXPECT_FALSE(c.SupportDataSessionModesForStorageModeVariableBlock.SupportLowBWReadParentExtent);
  EXPECT_FALSE(c.SupportDataSessionModesForStorageModeFixedBlock.SupportHighBWWrite);
  // Support differs by storage mode and by teaming: the overlapped high-bandwidth read is there
  // for fixed blocks but not for their teaming set, checked next.
  EXPECT_TRUE(c.SupportDataSessionModesForStorageModeFixedBlock.SupportHighBWReadOverlappedExtent);
  EXPECT_FALSE(c.SupportTeamingDataSessionModesForStorageModeFixedBlock.SupportHighBWReadOverlappedExtent);
  EXPECT_TRUE(c.SupportTeamingDataSessionModesForStorageModeFixedBlock.SupportHighBWReadParentExtent);
  EXPECT_FALSE(c.SupportTeamingDataSessionModesForStorageModeNoDedupe.SupportLowBWWrite);
  EXPECT_TRUE(c.SupportFastCloneExtent);
  EXPECT_EQ(12288u, c.MinimumLowBandwidthDataBufferSize);
  EXPECT_EQ(64u, c.MaximumOverlappedReadRequestsInFlight);
  EXPECT_EQ(4u, c.MinimumProtocolVersion);
  EXPECT_EQ(12u, c.MaximumProtocolVersion);
  EXPECT_EQ(16u, c.FurtherLimits[2]);
}

// Each predicate looks at one bit of the mask. The false cases set the other two bits, so a test
// for any nonzero mask would fail here.
TEST(ClientProperties, ExtendedCapabilityBits) {
  EXPECT_TRUE(osClt_IsServerVSA(0b001));
  EXPECT_FALSE(osClt_IsServerVSA(0b110));
  EXPECT_TRUE(osClt_IsPartnerVABFB(0b010));
  EXPECT_FALSE(osClt_IsPartnerVABFB(0b101));
  EXPECT_TRUE(osClt_IsVerifyBlake3Supported(0b100));
  EXPECT_FALSE(osClt_IsVerifyBlake3Supported(0b011));
}

}  // namespace

#include "mod_transport/ServerRecords.h"
#include "mod_transport/StoreRecords.h"

namespace {

// Holds the client's real properties beside a server and a store that restrict nothing. A test
// tightens the fields it cares about, combines, and reads result, so each difference from the
// client's own values comes from a field the test changed.
class CombineCapabilities : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, osClt_GetClientProperties(&properties));
    // A server that supports everything and limits nothing.
    std::memset(&server, 1, sizeof server);
    server.CapabilitiesExtendedBitMask = ~0ull;
    // The memset that switches the flags on leaves 0x01010101 in 32-bit numbers, so each limit is
    // set to its widest by hand: minimums to 0, maximums to UINT32_MAX.
    server.MinimumHighBandwidthDataBufferSize = server.MinimumLowBandwidthDataBufferSize = 0;
    server.MinimumRawReadWriteNominalSectionSize = server.MinimumRawReadWriteOverlappingSections = 0;
    server.MaximumHighBandwidthDataBufferSize = server.MaximumLowBandwidthDataBufferSize = UINT32_MAX;
    server.MaximumRawReadWriteNominalSectionSize = server.MaximumRawReadWriteOverlappingSections = UINT32_MAX;
    server.MaximumOverlappedReadRequestsInFlight = UINT32_MAX;
    server.MinimumProtocolVersion = 0;
    server.MaximumProtocolVersion = UINT32_MAX;
    std::memset(&store, 1, sizeof store);
  }
  const ClientCapabilitiesType& client() const { return properties.ClientCapabilities; }
  // Collects pointers to the mode sets inside c, either all six or just the two for fixed blocks.
  // They stay valid only as long as c does.
  std::vector<const SupportDataSessionModesType*> modeSets(const ClientCapabilitiesType& c, bool fixedOnly) {
    if (fixedOnly)
      return {&c.SupportDataSessionModesForStorageModeFixedBlock,
              &c.SupportTeamingDataSessionModesForStorageModeFixedBlock};
    return {&c.SupportDataSessionModesForStorageModeVariableBlock, &c.SupportDataSessionModesForStorageModeFixedBlock,
            &c.SupportDataSessionModesForStorageModeNoDedupe,
            &c.SupportTeamingDataSessionModesForStorageModeVariableBlock,
            &c.SupportTeamingDataSessionModesForStorageModeFixedBlock,
            &c.SupportTeamingDataSessionModesForStorageModeNoDedupe};
  }

  ClientPropertiesType properties{};
  ServerCapabilitiesType server;
  ObjectStoreCapabilitiesType store;
  ClientCapabilitiesType result{};
};

TEST_F(CombineCapabilities, AnUnlimitedServerKeepsTheClientsOwn) {
  // A marker that must survive, as combining leaves FurtherLimits alone. The client's values are
  // copied in afterwards so that the whole structs can be compared byte by byte.
  result.FurtherLimits[0] = 77;
  ASSERT_EQ(0, osClt_CombineCapabilities(&client(), &server, nullptr, nullptr, &result));
  EXPECT_EQ(77u, result.FurtherLimits[0]);  // never written
  result.FurtherLimits[0] = client().FurtherLimits[0];
  result.FurtherLimits[1] = client().FurtherLimits[1];
  result.FurtherLimits[2] = client().FurtherLimits[2];
  EXPECT_EQ(0, std::memcmp(&client(), &result, sizeof result));
  ASSERT_EQ(0, osClt_CombineCapabilities(&client(), &server, &store, nullptr, &result));
  result.FurtherLimits[0] = client().FurtherLimits[0];
  result.FurtherLimits[1] = client().FurtherLimits[1];
  result.FurtherLimits[2] = client().FurtherLimits[2];
  EXPECT_EQ(0, std::memcmp(&client(), &result, sizeof result));
  // Client, server and result are required; the store and the write policy may be null, as in the
  // first call above.
  EXPECT_EQ(-1100, osClt_CombineCapabilities(nullptr, &server, nullptr, nullptr, &result));
  EXPECT_EQ(-1100, osClt_CombineCapabilities(&client(), nullptr, nullptr, nullptr, &result));
  EXPECT_EQ(-1100, osClt_CombineCapabilities(&client(), &server, nullptr, nullptr, nullptr));
}

TEST_F(CombineCapabilities, ServerLimitsStoreAndWritePolicyNarrowIt) {
  server.SupportScratchPad = false;
  server.SupportDataSessionModesForStorageModeVariableBlock.SupportCloneExtent = false;
  // Clears bit 2, the one for Blake3 verification, so that capability drops out of the result.
  server.CapabilitiesExtendedBitMask = 0b011;
  server.MinimumHighBandwidthDataBufferSize = 8192;
  server.MaximumHighBandwidthDataBufferSize = 1 << 20;
  server.MaximumProtocolVersion = 9;
  server.MinimumProtocolVersion = 2;
  store.SupportStorageModeFixedBlockDedupe = 0;
  WritePolicyType highOnly{OSCMN_WRITE_BANDWIDTH_HIGH_ONLY};
  ASSERT_EQ(0, osClt_CombineCapabilities(&client(), &server, &store, &highOnly, &result));
  EXPECT_FALSE(result.SupportScratchPad);
  // Turning off the scratch pad does not take the open-parent flag with it; each flag is combined
  // on its own.
  EXPECT_TRUE(result.SupportScratchPadOpenParent);
  EXPECT_FALSE(result.SupportVerifyBlake3);
  EXPECT_FALSE(result.SupportDataSessionModesForStorageModeVariableBlock.SupportCloneExtent);
  EXPECT_EQ(8192u, result.MinimumHighBandwidthDataBufferSize);
  EXPECT_EQ(1u << 20, result.MaximumHighBandwidthDataBufferSize);
  // The larger minimum and the smaller maximum win: the client's 4 to 12 and the server's 2 to 9
  // give 4 to 9.
  EXPECT_EQ(4u, result.MinimumProtocolVersion);
  EXPECT_EQ(9u, result.MaximumProtocolVersion);
  const SupportDataSessionModesType none{};
  // A store without fixed-block dedupe clears both fixed-block sets entirely, so they equal a
  // zeroed struct.
  for (const auto* set : modeSets(result, true)) EXPECT_EQ(0, std::memcmp(set, &none, sizeof none));
  for (const auto* set : modeSets(result, false)) {
    // A high-only policy removes low-bandwidth and raw writes from all six sets but leaves
    // high-bandwidth writes, as the last check of this part shows.
    EXPECT_FALSE(set->SupportLowBWWrite);
    EXPECT_FALSE(set->SupportRawWrite);
  }
  EXPECT_TRUE(result.SupportDataSessionModesForStorageModeVariableBlock.SupportHighBWWrite);

  WritePolicyType lowOnly{OSCMN_WRITE_BANDWIDTH_LOW_ONLY};
  // Filled by position, so the order of the struct's fields matters here. Fixed-block dedupe is
  // back on, while the server keeps its limits from above.
  store = ObjectStoreCapabilitiesType{1, 1, 1, 1, 1, 0, 1, 1, 0};  // no raw read/write, no clone
  // Reuses the earlier result, in which high-bandwidth writes were on and low-bandwidth ones off
  // for variable blocks. Both must flip, so the call has to write the flags anew and not merely
  // narrow what it finds.
  ASSERT_EQ(0, osClt_CombineCapabilities(&client(), &server, &store, &lowOnly, &result));
  for (const auto* set : modeSets(result, false)) {
    EXPECT_FALSE(set->SupportHighBWWrite);
    EXPECT_FALSE(set->SupportRawRead);
    EXPECT_FALSE(set->SupportCloneExtent);
  }
  EXPECT_TRUE(result.SupportDataSessionModesForStorageModeVariableBlock.SupportLowBWWrite);
}

}  // namespace
