# The dependency cache: libraries no Debian package brings for a target,
# built by scripts/install-deps (scripts/deps/NAME, at the version its
# NAME.lock pins) into PLC_DEPS_CACHE/NAME-VERSION.
if(DEFINED ENV{PLC_DEPS_CACHE})
  set(deps_cache_default $ENV{PLC_DEPS_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(deps_cache_default $ENV{XDG_CACHE_HOME}/plc-quelvarinto)
else()
  set(deps_cache_default $ENV{HOME}/.cache/plc-quelvarinto)
endif()
set(PLC_DEPS_CACHE ${deps_cache_default} CACHE PATH "Where scripts/install-deps keeps built dependencies")

# plc_cached_dependency(VAR NAME FILE [OTHERWISE TEXT]): sets VAR to NAME's
# folder in the cache, after checking that FILE (relative to it) is there,
# and puts its version, checksums and licence into the build's licenses
# folder. A missing one stops the configure, saying how to get it or
# (OTHERWISE) how to do without.
function(plc_cached_dependency var name file)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "OTHERWISE" "")
  file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/deps/${name}.lock version REGEX "^version=")
  string(REPLACE "version=" "" version "${version}")
  set(dir ${PLC_DEPS_CACHE}/${name}-${version})
  if(NOT EXISTS ${dir}/${file})
    if(WIN32)
      set(target "win32")
      set(install "scripts/install-deps windows")
    else()
      set(target "posix")
      set(install "scripts/install-deps")
    endif()
    set(ways "run ${install}" "set PLC_DEPS_CACHE to where it is" ${arg_OTHERWISE})
    list(POP_BACK ways last)
    list(JOIN ways ", " first)
    message(FATAL_ERROR "${name} ${version} for ${target} is not in ${PLC_DEPS_CACHE}: ${first}, or ${last}")
  endif()
  foreach(part LICENSE copyright SOURCE)
    configure_file(${dir}/${part} ${CMAKE_BINARY_DIR}/licenses/${name}/${part} COPYONLY)
  endforeach()
  set(${var} ${dir} PARENT_SCOPE)
endfunction()
