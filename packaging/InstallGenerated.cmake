# Runs at install time (see CMakeLists.txt): writes the files that carry the
# install prefix or the version (units in <prefix>/lib/systemd, as systemd
# looks for them there and not in a multiarch folder), then installs them like any other file, so
# DESTDIR and the install manifest hold for them too.
set(KW_BINDIR "${CMAKE_INSTALL_PREFIX}/${KW_INSTALL_BINDIR}")
string(RANDOM LENGTH 8 stage_name)
set(stage "${KW_PACKAGING_STAGE_DIR}/${stage_name}")

function(kw_install_generated source destination name)
    configure_file("${KW_PACKAGING_SOURCE_DIR}/${source}" "${stage}/${destination}/${name}" @ONLY)
    file(INSTALL "${stage}/${destination}/${name}"
         DESTINATION "${CMAKE_INSTALL_PREFIX}/${destination}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# Debian wants man pages and changelogs compressed, without a time stamp.
function(kw_install_gzipped source destination name)
    configure_file("${KW_PACKAGING_SOURCE_DIR}/${source}" "${stage}/plain/${name}" @ONLY)
    file(MAKE_DIRECTORY "${stage}/${destination}")
    execute_process(COMMAND gzip -9 -n -c "${stage}/plain/${name}"
                    OUTPUT_FILE "${stage}/${destination}/${name}.gz"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip ${name}: ${status}")
    endif()
    file(INSTALL "${stage}/${destination}/${name}.gz"
         DESTINATION "${CMAKE_INSTALL_PREFIX}/${destination}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# The component CPack installs, or every one for a plain install.
function(kw_component_wanted component result)
    if(NOT CMAKE_INSTALL_COMPONENT OR CMAKE_INSTALL_COMPONENT STREQUAL component)
        set(${result} TRUE PARENT_SCOPE)
    else()
        set(${result} FALSE PARENT_SCOPE)
    endif()
endfunction()

kw_component_wanted(headless headless)
if(headless)
    # The user unit runs kestrel-workerd too: it goes with the program.
    kw_install_generated(systemd/kestrel-workerd.service.in
                         lib/systemd/system kestrel-workerd.service)
    kw_install_generated(systemd/kestrel-workerd@.service.in
                         lib/systemd/system kestrel-workerd@.service)
    kw_install_generated(systemd/user/kestrel-workerd.service.in
                         lib/systemd/user kestrel-workerd.service)
    kw_install_gzipped(man/kestrel-workerd.1 ${KW_INSTALL_MANDIR}/man1 kestrel-workerd.1)
    set(KW_PACKAGE ${KW_HEADLESS_PACKAGE})
    kw_install_gzipped(debian/changelog.in ${KW_INSTALL_DATAROOTDIR}/doc/${KW_PACKAGE} changelog)
endif()

kw_component_wanted(desktop desktop)
if(desktop)
    kw_install_generated(com.talmark.KestrelWorker.metainfo.xml
                         ${KW_INSTALL_DATADIR}/metainfo com.talmark.KestrelWorker.metainfo.xml)
    kw_install_gzipped(man/kestrel-worker.1 ${KW_INSTALL_MANDIR}/man1 kestrel-worker.1)
    set(KW_PACKAGE ${KW_DESKTOP_PACKAGE})
    kw_install_gzipped(debian/changelog.in ${KW_INSTALL_DATAROOTDIR}/doc/${KW_PACKAGE} changelog)
endif()

file(REMOVE_RECURSE "${stage}")
