# Build conventions shared by every module, test, benchmark and fuzz target.

add_library(zu_options INTERFACE)
target_compile_options(zu_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_include_directories(zu_options INTERFACE "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(zu_options INTERFACE Threads::Threads)
# lld links the large sanitizer-built test programs about three times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" ZU_HAVE_LLD)
if(ZU_HAVE_LLD)
  # The compiler's cold code (`.text.unlikely`) kept apart from the hot: a plan touches fewer pages of
  # the program, about half a MiB less resident memory (bench/optimisations.md).
  target_link_options(zu_options INTERFACE -fuse-ld=lld -Wl,-z,keep-text-section-prefix)
endif()
# The module libraries never leave the build folder: thin archives name the objects instead of copying
# them, which saves about 2 GB of a sanitizer build.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
if(ZU_SANITIZE)
  target_compile_options(zu_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # A sanitizer build is only ever run here: linked at a fixed address, its programs carry no 100 MB of
  # load-time relocations, so each start of one costs about 40 % less CPU and 180 MB less memory, and each
  # link about a third of the time.
  target_link_options(zu_options INTERFACE -fsanitize=address,undefined -no-pie)
  # Test code (every target under tests/, ZU_TEST_CODE) drops UBSan's null and alignment checks, about a
  # third of a test batch's compile time; ASan still stops at a null dereference, and the product keeps them.
  target_compile_options(zu_options INTERFACE $<$<BOOL:$<TARGET_PROPERTY:ZU_TEST_CODE>>:-fno-sanitize=null,alignment>)
  # A failed check traps instead of calling UBSan's runtime with a record of its place. Those records are
  # about 190 MB of writable data in each program, which the leak check scans at every exit: a start of
  # the program costs a sixth of the CPU without them (0.94 s to 0.16 s) and a tenth of the memory. The
  # trap (SIGILL, with ASAN_OPTIONS handle_sigill=1 as scripts/test sets it) is reported by ASan with the
  # check's line; -DZU_UBSAN_TRAP=OFF gives UBSan's own words. GCC has no trap for the vptr check.
  if(ZU_UBSAN_TRAP)
    target_compile_options(zu_options INTERFACE -fsanitize-undefined-trap-on-error)
  endif()
endif()
if(ZU_TSAN)
  if(ZU_SANITIZE)
    message(FATAL_ERROR "ZU_TSAN and ZU_SANITIZE exclude each other: use a build folder for each")
  endif()
  target_compile_options(zu_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(zu_options INTERFACE -fsanitize=thread)
endif()
if(ZU_FUZZ)
  target_compile_options(zu_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(zu_options INTERFACE -fsanitize=address,undefined)
endif()

# Asio's scheduler, reactor, services and error categories are not templates, yet a header-only Asio
# compiles them again in every batch that includes it (about a twentieth of such a batch's code): they
# compile once, here, with the flags above, and link into whatever uses them.
target_compile_definitions(zu_options INTERFACE BOOST_ASIO_SEPARATE_COMPILATION)
add_library(zu_asio STATIC "${CMAKE_CURRENT_LIST_DIR}/asio.cpp")
target_link_libraries(zu_asio PRIVATE zu_options Boost::headers)
target_link_libraries(zu_options INTERFACE zu_asio)

# Unity builds: each module library and test program compiles as a few sources that each include several
# of its .cpp files, so the headers' templates (Asio, gtest, fmt) are instantiated and compiled once per
# batch instead of once per file. A .cpp must therefore stand beside any other .cpp of its target:
# - a name at file scope that only the file uses (anonymous namespace or static: helpers, constants,
#   fixtures, test doubles) must not repeat one another .cpp of the target defines or imports
#   (`using testing::json;`) in the same namespace: name it after its owner (`refuse_call`, not `refuse`);
# - a partly qualified name may meet a namespace another file's headers declare (`testing::ScratchDir`
#   inside zu::runtime finds zu::runtime::testing): write it in full; a helper named like a standard
#   function (`quoted`) may lose to it by argument-dependent lookup;
# - a #define or `using namespace` at file scope reaches the files after it in the batch;
# - TEST(Suite, Name) is unique within a layer, whose test programs are joined (zu_test).
# Batches follow the order of SOURCES, so adding a file can put two old files together. -DZU_UNITY=OFF
# builds file by file (and keeps -Wsubobject-linkage) to tell a clash from a fault of the file itself.
# A file that cannot join says why beside its SKIP_UNITY_BUILD_INCLUSION.
function(zu_unity target batch)
  if(ZU_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${batch})
    # g++ takes every .cpp a unity source includes for a header, so each coroutine frame or pimpl that
    # holds a file's own anonymous types would warn; the file-by-file build keeps the warning.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# zu_module(<layer> <name> SOURCES ... DEPS ...): one module of a layer, a static library zu_<layer>_<name>.
# Each layer's target zu_<layer> links all of its modules.
function(zu_module layer name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  set(target zu_${layer}_${name})
  add_library(${target} STATIC ${M_SOURCES})
  target_link_libraries(${target} PUBLIC zu_options ${M_DEPS})
  zu_unity(${target} ${ZU_UNITY_MODULE_BATCH})
  set_property(GLOBAL APPEND PROPERTY ZU_MODULES_${layer} ${target})
endfunction()

# Tests that use the per-user control directory, which the program places under the real "/tmp" whatever
# TMPDIR says (the end-to-end cases, the directory's own tests, the browser tests that run the program).
# Where a test may enter namespaces of its own (root, unshare allowed; probed at each configure), each
# case runs under tests/support/reaper/private_tmp on a fresh /tmp, the reaping launcher first in a PID
# namespace of its own, and such cases run side by side. Elsewhere each runs under the reaping launcher
# alone and takes the lock zezuv-ud-control-directory, so they run one at a time as they must there.
execute_process(COMMAND unshare --mount --propagation private --pid --fork --kill-child --mount-proc
                        sh -c "mount -t tmpfs zu-probe /tmp"
                RESULT_VARIABLE zu_private_tmp_probe OUTPUT_QUIET ERROR_QUIET)
if(zu_private_tmp_probe EQUAL 0)
  set(ZU_PRIVATE_TMP ON)
  set(ZU_CASE_LAUNCHER "${CMAKE_SOURCE_DIR}/tests/support/reaper/private_tmp"
                       "$<TARGET_FILE:zu_reaping_launcher>")
  message(STATUS "Cases that use the control directory each run on a private /tmp")
else()
  set(ZU_PRIVATE_TMP OFF)
  set(ZU_CASE_LAUNCHER "$<TARGET_FILE:zu_reaping_launcher>")
  message(STATUS "Cases that use the control directory run one at a time (no private /tmp: ${zu_private_tmp_probe})")
endif()

# zu_case(<name> <program> [<argument>...]): a test that uses the per-user control directory, run as
# said above. <program> may name an executable target.
function(zu_case name program)
  if(TARGET ${program})
    set(program "$<TARGET_FILE:${program}>")
  endif()
  add_test(NAME ${name} COMMAND ${ZU_CASE_LAUNCHER} "${program}" ${ARGN})
  if(NOT ZU_PRIVATE_TMP)
    set_property(TEST ${name} APPEND PROPERTY RESOURCE_LOCK zezuv-ud-control-directory)
  endif()
endfunction()

# zu_test(<name> [REAPED | CONTROL_DIRECTORY] [JOIN <program>] SOURCES ... DEPS ... [DEFINITIONS ...]
#         [INCLUDES ...] [HELPERS ...]): GoogleTest cases. CTest runs a program's cases in shards (see
# zu_test_shards); REAPED runs each shard under zu_reaping_launcher, which fails a shard that leaves a
# process behind; CONTROL_DIRECTORY runs each case on its own, as zu_case does. DEFINITIONS and INCLUDES
# are the sources' own; HELPERS are targets the cases run.
# With ZU_JOIN_TESTS (the default) the cases of one layer's folder and treatment build into one program,
# <layer>_tests, <layer>_reaped_tests or <layer>_control_tests (zu_test_groups): each program pays
# gtest, Asio and the standard library's templates and a link again, so fewer programs is less to build.
# Cases share their shard's process, so one that changes process-wide state (the invoker, a signal's
# disposition, which children inherit too) does it in a forked child, or names a program of its own
# with JOIN. Otherwise <name> is a program of its own.
function(zu_test name)
  cmake_parse_arguments(T "REAPED;CONTROL_DIRECTORY" "JOIN" "SOURCES;DEPS;DEFINITIONS;INCLUDES;HELPERS" ${ARGN})
  set(kind plain)
  if(T_CONTROL_DIRECTORY)
    set(kind control)
  elseif(T_REAPED)
    set(kind reaped)
  endif()
  set(sources)
  foreach(source ${T_SOURCES})
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources "${source}")
  endforeach()
  set(includes)
  foreach(include ${T_INCLUDES})
    get_filename_component(include "${include}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND includes "${include}")
  endforeach()
  if(NOT ZU_JOIN_TESTS)
    zu_test_program(${name} ${kind} "${sources}" "${T_DEPS}" "${T_DEFINITIONS}" "${includes}" "${T_HELPERS}")
    return()
  endif()
  file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "/.*" "" layer "${folder}")
  if(T_JOIN)
    set(group ${T_JOIN})
  elseif(kind STREQUAL plain)
    set(group ${layer}_tests)
  else()
    set(group ${layer}_${kind}_tests)
  endif()
  get_property(joined_kind GLOBAL PROPERTY ZU_TEST_${group}_KIND)
  if(joined_kind AND NOT joined_kind STREQUAL kind)
    message(FATAL_ERROR "${name} joins ${group}, whose cases run ${joined_kind}, not ${kind}")
  endif()
  set_property(GLOBAL APPEND PROPERTY ZU_TEST_GROUPS ${group})
  set_property(GLOBAL PROPERTY ZU_TEST_${group}_KIND ${kind})
  set_property(GLOBAL APPEND PROPERTY ZU_TEST_${group}_SOURCES ${sources})
  set_property(GLOBAL APPEND PROPERTY ZU_TEST_${group}_INCLUDES ${includes})
  foreach(part DEPS DEFINITIONS HELPERS)
    set_property(GLOBAL APPEND PROPERTY ZU_TEST_${group}_${part} ${T_${part}})
  endforeach()
endfunction()

# The test programs zu_test gathered, made once every folder under tests/ has declared its cases.
function(zu_test_groups)
  get_property(groups GLOBAL PROPERTY ZU_TEST_GROUPS)
  list(REMOVE_DUPLICATES groups)
  foreach(group ${groups})
    get_property(kind GLOBAL PROPERTY ZU_TEST_${group}_KIND)
    foreach(part SOURCES DEPS DEFINITIONS INCLUDES HELPERS)
      get_property(${part} GLOBAL PROPERTY ZU_TEST_${group}_${part})
      # Shared sources (the viewer's run builder) and libraries come once.
      if(${part})
        list(REMOVE_DUPLICATES ${part})
      endif()
    endforeach()
    zu_test_program(${group} ${kind} "${SOURCES}" "${DEPS}" "${DEFINITIONS}" "${INCLUDES}" "${HELPERS}")
  endforeach()
endfunction()

function(zu_test_program name kind sources deps definitions includes helpers)
  add_executable(${name} ${sources})
  zu_unity(${name} ${ZU_UNITY_TEST_BATCH})
  target_link_libraries(${name} PRIVATE zu_options ${deps} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    ZU_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZU_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    ${definitions})
  if(includes)
    target_include_directories(${name} PRIVATE ${includes})
  endif()
  if(helpers)
    add_dependencies(${name} ${helpers})
  endif()
  if(kind STREQUAL control)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ZU_CASE_LAUNCHER}")
    add_dependencies(${name} zu_reaping_launcher)
  elseif(kind STREQUAL reaped)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "$<TARGET_FILE:zu_reaping_launcher>")
    add_dependencies(${name} zu_reaping_launcher)
  endif()
  if(kind STREQUAL reaped)
    zu_test_shards(${name} "${sources}" "$<TARGET_FILE:zu_reaping_launcher>")
  elseif(kind STREQUAL plain)
    zu_test_shards(${name} "${sources}" "")
  elseif(ZU_PRIVATE_TMP)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES RESOURCE_LOCK zezuv-ud-control-directory)
  endif()
endfunction()

# The cases of a test program as CTest tests <name>.0 … <name>.<k-1>, each a process (under <launcher>,
# if one is given) that runs every k-th case (GoogleTest's own sharding), k from the cases its sources
# declare, ZU_TEST_SHARD_CASES a shard. A sanitizer build spends about a third of a second starting and ending a process (registering
# its globals, the leak check's scan of them), which a process per case paid two thousand times over.
# Every case runs whatever k is; the count only sizes the shards.
function(zu_test_shards name sources launcher)
  set(cases 0)
  foreach(source ${sources})
    file(STRINGS "${source}" declared REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    list(LENGTH declared n)
    math(EXPR cases "${cases} + ${n}")
  endforeach()
  math(EXPR shards "(${cases} + ${ZU_TEST_SHARD_CASES} - 1) / ${ZU_TEST_SHARD_CASES}")
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}.${i} COMMAND ${launcher} "$<TARGET_FILE:${name}>" --gtest_brief=1
             WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    set_tests_properties(${name}.${i} PROPERTIES ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# Marks every target of <folder> and the folders under it as test code (ZU_TEST_CODE, above).
function(zu_mark_test_code folder)
  get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL EXECUTABLE OR type STREQUAL STATIC_LIBRARY)
      set_property(TARGET ${target} PROPERTY ZU_TEST_CODE ON)
    endif()
  endforeach()
  get_property(children DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    zu_mark_test_code("${child}")
  endforeach()
endfunction()

# Adds every sub-folder of the current folder that holds a CMakeLists.txt.
macro(zu_add_subfolders)
  file(GLOB _zu_children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(_zu_child ${_zu_children})
    if(IS_DIRECTORY "${_zu_child}" AND EXISTS "${_zu_child}/CMakeLists.txt")
      add_subdirectory("${_zu_child}")
    endif()
  endforeach()
endmacro()

function(zu_layer layer)
  get_property(mods GLOBAL PROPERTY ZU_MODULES_${layer})
  add_library(zu_${layer} INTERFACE)
  target_link_libraries(zu_${layer} INTERFACE ${mods})
endfunction()

# zu_embed_text(<out-var> <file> <namespace> <symbol>): a generated source that holds the text of <file>
# (relative to the current source folder) as `const std::string_view <namespace>::<symbol>`, so a
# document the program carries stays an ordinary file beside its reader. Editing the file reconfigures.
set(ZU_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")
function(zu_embed_text out file namespace symbol)
  set(source "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
  file(READ "${source}" ZU_EMBED_CONTENT)
  string(FIND "${ZU_EMBED_CONTENT}" ")zu_embed\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the raw-string delimiter )zu_embed\" and cannot be embedded")
  endif()
  set(ZU_EMBED_SOURCE "${file}")
  set(ZU_EMBED_NAMESPACE "${namespace}")
  set(ZU_EMBED_SYMBOL "${symbol}")
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp")
  configure_file("${ZU_CMAKE_DIR}/embed.cpp.in" "${generated}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  set(${out} "${generated}" PARENT_SCOPE)
endfunction()
