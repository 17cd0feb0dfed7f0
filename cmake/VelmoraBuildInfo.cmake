# Version, build number and build stamp, generated at configure time.
# The build number counts the commits up to HEAD (digits only, as the diagnostics export wants; 0
# without git). The stamp names the commit, plus "-dirty" when tracked files differed from it at
# configure time, so configuring again without a new commit writes nothing and rebuilds nothing. A new commit
# re-runs the configure step by itself. Only the application's main includes the stamp header, so a
# new stamp recompiles one file rather than everything that needs the version.
set(VELMORA_BUILD_STAMP "unknown")
set(VELMORA_BUILD_NUMBER "0")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE velmora_git_result
                  OUTPUT_VARIABLE velmora_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(velmora_git_result EQUAL 0 AND velmora_commit)
    set(VELMORA_BUILD_STAMP "${velmora_commit}")
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE velmora_count_result
                    OUTPUT_VARIABLE velmora_count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(velmora_count_result EQUAL 0 AND velmora_count MATCHES "^[0-9]+$")
      set(VELMORA_BUILD_NUMBER "${velmora_count}")
    endif()
    # --no-optional-locks: a status taken by the build must not rewrite the index.
    execute_process(COMMAND ${GIT_EXECUTABLE} --no-optional-locks status --porcelain --untracked-files=no
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE velmora_changes ERROR_QUIET)
    if(velmora_changes)
      string(APPEND VELMORA_BUILD_STAMP "-dirty")
    endif()
    # HEAD and the branch it names move on every commit and checkout.
    set(velmora_git_refs HEAD)
    execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE velmora_branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(velmora_branch)
      list(APPEND velmora_git_refs ${velmora_branch})
    endif()
    list(APPEND velmora_git_refs packed-refs)
    foreach(ref IN LISTS velmora_git_refs)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${ref}
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE velmora_ref_file
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      # A file that does not exist would make every build configure again.
      if(velmora_ref_file AND EXISTS "${velmora_ref_file}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${velmora_ref_file}")
      endif()
    endforeach()
  endif()
endif()
# configure_file leaves a header alone when its content is unchanged, so its users stay built.
configure_file(${PROJECT_SOURCE_DIR}/cmake/BuildInfo.hpp.in
               ${PROJECT_BINARY_DIR}/generated/KeloMacCore/BuildInfo.hpp @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/BuildStamp.hpp.in
               ${PROJECT_BINARY_DIR}/generated/KeloMacCore/BuildStamp.hpp @ONLY)
