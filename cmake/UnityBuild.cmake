# Library files compiled on their own in the unity builds (VAULT_UNITY_LIBS):
# their internal names clash with a sibling's in the same unit; a one-file
# library gains nothing from one; and the team-layer files whose calls test
# fakes replace must stay objects of their own, or the linker takes the
# real calls in with their unit.
set(VAULT_UNITY_SKIPS
  platform/cirro/src/cirro_client.cpp
  platform/quillon/src/archive_export.cpp
  platform/quillon/src/archive_notary.cpp
  platform/quillon/src/archive_pages.cpp
  platform/quillon/src/archive_seqmap.cpp
  platform/quillon/src/archive_validate.cpp
  platform/quillon/src/cirro_dir.cpp
  platform/quillon/src/local_dir.cpp
  platform/quillon/src/local_file.cpp
  platform/quillon/src/nimbus.cpp
  redadediz/archive_io_redadediz_file.cpp
  redadediz/archive_io_redadediz_pagecopy.cpp
  redadediz/lodestar/lib/src/mod_data/DataExtentInfo.cpp
  redadediz/lodestar/lib/src/mod_data/DataModes.cpp
  redadediz/lodestar/lib/src/mod_data/DataOverlappedReads.cpp
  redadediz/lodestar/lib/src/mod_data/DataReadBytes.cpp
  redadediz/lodestar/lib/src/mod_data/DataSections.cpp
  redadediz/lodestar/lib/src/mod_data/DataSessionWIP.cpp
  redadediz/lodestar/lib/src/mod_data/DataStateMachine.cpp
  redadediz/lodestar/lib/src/mod_data/DataWIPCalls.cpp
  redadediz/lodestar/lib/src/mod_data/DataWIPSession.cpp
  redadediz/lodestar/lib/src/mod_data/DataWriteBytes.cpp
  redadediz/lodestar/lib/src/mod_lib/Lzo.cpp
  redadediz/lodestar/lib/src/mod_pipeline/HighBWWritePipeline.cpp
  redadediz/lodestar/lib/src/mod_pipeline/LowBWWritePipeline.cpp
  redadediz/lodestar/lib/src/mod_pipeline/PipelineOverlappedRead.cpp
  redadediz/lodestar/lib/src/mod_pipeline/PipelineOverlappedReadThreads.cpp
  redadediz/lodestar/lib/src/mod_pipeline/ReadParentExtentPipeline.cpp
  redadediz/lodestar/lib/src/mod_scratchpad/ScratchPadBuffer.cpp
  redadediz/lodestar/lib/src/mod_scratchpad/ScratchPadFrames.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingDataBytes.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingDataClone.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingDataParents.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingDataRegions.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingDataSectionReads.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingDataSectionMatch.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingDataSectionWrites.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingModuleCmd.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingModuleCmdObjectTeamChange.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingModuleCmdObjects.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingModuleCmdStores.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingModuleCmdTeamChange.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingModuleCmdTeamed.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingModuleCmdTeamedObjectList.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingModuleCmdTeamedObjects.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingModuleCmdTeamedStores.cpp
  redadediz/lodestar/lib/src/mod_teaming/ClientTeamingModuleData.cpp
  redadediz/lodestar/lib/src/mod_teaming/TeamDataOverlapped.cpp
  redadediz/lodestar/lib/src/mod_transport/CmdTransportDataJobs.cpp
  redadediz/lodestar/lib/src/mod_transport/CmdTransportObjects.cpp
  redadediz/lodestar/lib/src/mod_transport/CmdTransportPermissions.cpp
  redadediz/lodestar/lib/src/mod_transport/CmdTransportStores.cpp
  redadediz/lodestar/lib/src/mod_transport/DataObjectJobs.cpp
  redadediz/lodestar/lib/src/mod_transport/DataTeamed.cpp
  redadediz/lodestar/lib/src/mod_transport/FrameHeader.cpp
  redadediz/lodestar/lib/src/mod_wip/WIPStorage.cpp
  redadediz/lodestar/lofc/LofcDiscovery.cpp
  tests/lodestar_server/server/Frame.cpp
  tests/lodestar_server/server/JobRecords.cpp
  tests/lodestar_server/server/Records.cpp
  tests/lodestar_server/server/TeamedHandlers.cpp
  tests/lodestar_server/server/TestServer.cpp
  tools/vaultctl/cmd_items_write.cpp
  tools/vaultctl/cmd_notary.cpp
  tools/vaultctl/cmd_segments.cpp
  tools/vaultctl/cmd_snapshots.cpp
  tools/vaultctl/cmd_trees.cpp
  tools/vaultctl/cmd_validate.cpp
  tools/vaultctl/help_commands.cpp
)

# Marks the files above in the directories of the libraries that build them.
function(vault_unity_skips)
  foreach(_target IN ITEMS lodestar_lib quillon cirro_client redadediz_backend vaultctl_core lodestar_test_server)
    if(TARGET ${_target})
      foreach(_file IN LISTS VAULT_UNITY_SKIPS)
        set_source_files_properties(${CMAKE_SOURCE_DIR}/${_file} TARGET_DIRECTORY ${_target}
          PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endforeach()
    endif()
  endforeach()
endfunction()
