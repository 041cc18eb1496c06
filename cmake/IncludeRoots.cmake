# offlinealgo_include_root(target scope name dir): puts the source folder `dir` on target's
# include path as "name/...", and nothing beside it. Each folder gets a directory of its own in
# the build tree holding one link named `name` to it, so that a target sees the folders of the
# libraries it links and no other: an include of a folder it does not link fails to compile,
# where the repository root on the include path would let anything include anything.
function(offlinealgo_include_root target scope name dir)
  set(root ${PROJECT_BINARY_DIR}/include_roots/${name})
  if(NOT IS_SYMLINK ${root}/${name})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()
