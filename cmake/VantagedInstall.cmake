# Install rules (cmake --install), laid out as a Debian package lays out a system daemon:
# - the daemon in sbin; the tools a user runs in bin: vantagectl, vantaged-prompt (the agent that answers
#   the daemon's prompts), vantaged-log, and vantaged-client with its older name vantaged-locations. The
#   client is Python and imports its module from its own folder, so it lives with the module in the
#   tools' folder (libexec/vantaged) and bin holds links to it.
# - the resources in share/vantaged: an installed program finds them from its own folder (PVResources.h),
#   so the tree works wherever it is installed, a DESTDIR included.
# - what the package ships below the system daemon's root (PVRoot.h: /var/lib/vantaged when run as root),
#   which is where the daemon reads it: the launch property list and the daemon's own location bundles,
#   the factory database and the user's languages, and the installing user's vantagectl's policy.
include(GNUInstallDirs)
set(VANTAGED_INSTALL_ROOT "/var/lib/vantaged" CACHE PATH
    "The system daemon's root, where the launch property list and the location bundles are installed")
option(VANTAGED_INSTALL_VANTAGECTL_POLICY
       "Entitle the installing user's installed vantagectl in the installed root's policy" ON)
set(vd_install_resources ${CMAKE_INSTALL_DATADIR}/vantaged)
set(vd_install_tools ${CMAKE_INSTALL_LIBEXECDIR}/vantaged)

# The installed resources seen from the folders the programs are installed in (pv_root's definition).
set(VD_INSTALLED_RESOURCES "")
foreach(dir ${CMAKE_INSTALL_FULL_SBINDIR} ${CMAKE_INSTALL_FULL_BINDIR})
  file(RELATIVE_PATH relative ${dir} ${CMAKE_INSTALL_FULL_DATADIR}/vantaged)
  if(NOT relative IN_LIST VD_INSTALLED_RESOURCES)
    list(APPEND VD_INSTALLED_RESOURCES ${relative})
  endif()
endforeach()
list(JOIN VD_INSTALLED_RESOURCES ":" VD_INSTALLED_RESOURCES)

# Called once every folder was added: the programs are targets by then.
function(vd_install_rules)
  install(TARGETS vantaged RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  install(TARGETS vantagectl vantaged-prompt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/Tools/vantaged-log/vantaged-log DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/Tools/location-client/vantaged-client
                   ${CMAKE_SOURCE_DIR}/Tools/location-client/vantaged-locations
          DESTINATION ${vd_install_tools})
  # The error names the client prints, read from the folder the tool really lies in.
  install(FILES ${CMAKE_SOURCE_DIR}/Tests/Integration/vantaged_client.py
                ${CMAKE_SOURCE_DIR}/Tools/location-client/errors.json DESTINATION ${vd_install_tools})
  # The links: relative, so that they hold in a DESTDIR and under any prefix given at install time.
  file(RELATIVE_PATH tools_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBEXECDIR}/vantaged)
  foreach(tool vantaged-client vantaged-locations)
    install(CODE "
      set(bindir \"${CMAKE_INSTALL_BINDIR}\")
      if(NOT IS_ABSOLUTE \"\${bindir}\")
        set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
      endif()
      set(link \"\$ENV{DESTDIR}\${bindir}/${tool}\")
      message(STATUS \"Installing: \${link} -> ${tools_from_bin}/${tool}\")
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${bindir}\")
      file(CREATE_LINK \"${tools_from_bin}/${tool}\" \"\${link}\" SYMBOLIC)")
  endforeach()
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/Resources/ DESTINATION ${vd_install_resources}
          PATTERN README.md EXCLUDE)
  install(FILES ${CMAKE_SOURCE_DIR}/Resources/Launch/com.veltrix.vantaged.plist
          DESTINATION ${VANTAGED_INSTALL_ROOT}/System/Library/RuraveVaemons)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/Resources/LocationBundles/
          DESTINATION ${VANTAGED_INSTALL_ROOT}/System/Library/LocationBundles)
  # What a set-up system has below the root beside the daemon, as make run lays it out: the framework's
  # factory database, and the user's languages, which are the user's once there (never replaced).
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/Resources/System/ DESTINATION ${VANTAGED_INSTALL_ROOT}/System)
  install(CODE "
    set(languages \"\$ENV{DESTDIR}${VANTAGED_INSTALL_ROOT}/var/mobile/Library/Preferences/.GlobalPreferences.plist\")
    if(NOT EXISTS \"\${languages}\")
      message(STATUS \"Installing: \${languages}\")
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${VANTAGED_INSTALL_ROOT}/var/mobile/Library/Preferences\")
      file(COPY_FILE \"${CMAKE_SOURCE_DIR}/Resources/Simulation/GlobalPreferences.plist\" \"\${languages}\")
    endif()")
  # The installing user's own installed vantagectl (that path and user only) gets what make run gives the
  # checkout's: switching location services and authorizations, diagnostics (docs/ARCHITECTURE.md). A package
  # build turns it off: its rule would name the builder.
  if(VANTAGED_INSTALL_VANTAGECTL_POLICY)
    install(CODE "
      set(bindir \"${CMAKE_INSTALL_BINDIR}\")
      if(NOT IS_ABSOLUTE \"\${bindir}\")
        set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
      endif()
      message(STATUS \"Installing: \$ENV{DESTDIR}${VANTAGED_INSTALL_ROOT}/etc/vantaged/entitlements.d/vantagectl.plist\")
      execute_process(COMMAND \"${Python3_EXECUTABLE}\" \"${CMAKE_SOURCE_DIR}/Tools/vantagectl/write-policy\"
                        --root \"\$ENV{DESTDIR}${VANTAGED_INSTALL_ROOT}\"
                        --entitlements \"${CMAKE_SOURCE_DIR}/Resources/Simulation/RunEntitlements.plist\"
                        --vantagectl \"\$ENV{DESTDIR}\${bindir}/vantagectl\"
                      RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR \"the installed vantagectl's policy was not written\")
      endif()")
  endif()
endfunction()
