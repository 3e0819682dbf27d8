# Labels for single tests of a program whose tests otherwise share the program's labels, as
# "<program>:<test>" (cmake/Targets.cmake applies them).
#
# "slow": tests that take seconds, which `scripts/test --quick` leaves out. The unit tests that
# took over two seconds in a run of `ctest -L unit -j3` on the shared eight-core machine; the
# integration and end-to-end tests (servers, namespaces) are out of --quick by their labels.
set(TARVO_SLOW_TESTS
  agent_core_tests:StopProcess.GivesUpAfterFiveSecondsAndKillsWhatIsLeft
  agent_exec_tests:LimitedBuffer.KeepsFirst64MiBAndCountsAll
  agent_exec_tests:LimitedBuffer.WriteAcrossTheLimitKeepsWhatFits
  agent_exec_tests:RunTest.SplitTrimsAndBoundsEachStream
  tarvo_addon_tests:OpenResourceInLocale.EnglishIsTheRootAndOtherLocalesTheirFolders
  tarvo_addon_tests:ProcessLauncher.ConcurrentCallsKeepTheirOwnOutput
  tarvo_addon_tests:ProcessLauncher.InterruptedReadsGoOn
  tarvo_addon_tests:ProcessLauncher.ReturnsWhenTheCommandEndsWhileAnotherThreadForks
  tarvo_archive_tests:OutputArchive.BrokenSessionDeeperThanTheLimitIsNotWrittenAgain
  tarvo_async_tests:JobControl.ManyThreadsDeliverExactlyOnce
  tarvo_file_tests:DirWatcher.OneCallbackPerChangeUntilRenotified
  tarvo_file_tests:DirWatcher.RemovalAndRecreationAreBothReported
  tarvo_file_tests:MemoryFile.HoldsAtMostOneGibibyte
  tarvo_file_tests:SearchCentralDirInElf.FindsTheSectionOfARealElfFile
  tarvo_file_tests:SearchCentralDirInElf.FindsTheSectionOutOfTheScansReach
  tarvo_file_tests:SearchCentralDirInElf.ReadErrorsCarryTheSourcesError
  tarvo_file_tests:SearchCentralDirInElf.RefusesMalformedSectionTables
  tarvo_file_tests:SearchCentralDirInElf.ScansPlainArchivesWithoutTrace
  tarvo_file_tests:ZipDirectory.DamagedDataFailsTheEntry
  tarvo_file_tests:ZipDirectory.EntriesCannotBeRewound
  tarvo_file_tests:ZipDirectory.EntriesReadAlternatelyShareTheSource
  tarvo_file_tests:ZipDirectory.FindsArchivesBehindOtherBytesAndTakesTheLastOne
  tarvo_file_tests:ZipDirectory.IsFlat
  tarvo_file_tests:ZipDirectory.ListsEntriesWithTheirSizes
  tarvo_file_tests:ZipDirectory.LooksNamesUpWithoutAsciiCaseAndWithEitherSeparator
  tarvo_file_tests:ZipDirectory.ReadErrorsOfTheSourceCarryTheirCause
  tarvo_file_tests:ZipDirectory.ReadsStoredAndDeflatedEntriesInAnyPieces
  tarvo_file_tests:ZipDirectory.RefusesMalformedArchives
  tarvo_file_tests:ZipDirectory.ShortReadsOfTheSourceDoNotMatter
  tarvo_file_tests:ZipDirectory.UnsupportedMethodOpensWithAnErrorAndReadsNothing
  tarvo_host_tests:PluginModule.UnloadsWithTheJobServiceRunning
  tarvo_streams_crypt_tests:AESEncryptingOFile.OpensslDecodesTheBlob
  tarvo_streams_crypt_tests:CryptStreamFactories.WriteAChainThatReadsBack
  tarvo_streams_crypt_tests:RIOStream.ReadWriteAppendsReadableBlocks
  tarvo_streams_crypt_tests:RIOStream.TruncatesAtBlockBoundariesOnly
  tarvo_streams_crypt_tests:RIOStream.WritingModeKeepsDataOffsetsRunningAcrossFlushes
  tarvo_streams_tests:CompressionFiles.RoundTripEveryKindSizeAndWriteSize
  tarvo_streams_tests:CompressionInterop.FramesOfTheLz4ToolReadBack
  tarvo_streams_tests:CompressionInterop.PythonZlibDecodesOurUnits
  tarvo_streams_tests:CreateCompressor.EveryLevelWritesAStreamThatInflates
)

# "root": unit tests that need root (the agents refuse files and lock files that root does not
# own), which `scripts/test --quick` leaves out when it does not run as root.
set(TARVO_ROOT_TESTS
  agent_base_tests:OneFileSystemTest.MakesAMissingDirectoryWithExactlyTheMode
  agent_core_tests:FreezeAttemptTest.ChildFailingBeforeTheLockReportsItsExitAndStderr
  agent_core_tests:FreezeAttemptTest.OutputReachesItsEndWhileTheChildHolds
  agent_core_tests:FreezeAttemptTest.SucceedsOnceTheChildHoldsAndLeavesItRunning
  agent_core_tests:FreezeAttemptTest.TimeOutKillsTheChildAndSaysSo
  agent_core_tests:FreezeAttemptTest.WithoutDirectoryEventsThePollStillFindsTheLock
  agent_core_tests:FreezeLoopTest.OnePassCollectsAndLeavesTheChildHolding
  agent_exec_tests:CmdTest.NewSessionAndCredentials
)
