# The tree's own libraries must link as a layering, each standing only on those below
# it: a cycle lets any library of the ring reach into any other, and static linking
# hides it. orvan_check_link_cycles(), called once every directory is configured, walks
# the link lines of the libraries defined under the source tree and stops the configure
# with the first cycle it finds, named library by library. Without one it writes the
# layering to library-layers.txt in the build folder: each library with its layer (one
# above the highest library it links) and the tree's libraries it links.

# Every target defined in the directory and the ones below it.
function(_orvan_directory_targets dir out_var)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _orvan_directory_targets(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out_var} "${targets}" PARENT_SCOPE)
endfunction()

# The libraries of the tree that lib links, privately, publicly or for its users only.
function(_orvan_linked_libraries lib libraries out_var)
  get_target_property(direct ${lib} LINK_LIBRARIES)
  get_target_property(interface ${lib} INTERFACE_LINK_LIBRARIES)
  set(linked "")
  foreach(item IN LISTS direct interface)
    # A static library's private links reach its users as $<LINK_ONLY:...>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST libraries AND NOT item IN_LIST linked)
      list(APPEND linked ${item})
    endif()
  endforeach()
  set(${out_var} "${linked}" PARENT_SCOPE)
endfunction()

# Depth-first from lib along the link lines; path is the chain that led here. A library
# met again on the chain closes a cycle. Finished libraries are kept in a global
# property so that each is walked once.
function(_orvan_walk_links lib path libraries)
  list(FIND path ${lib} at)
  if(NOT at EQUAL -1)
    list(SUBLIST path ${at} -1 ring)
    list(APPEND ring ${lib})
    list(JOIN ring " -> " text)
    message(FATAL_ERROR "The tree's libraries link in a cycle: ${text}\n"
                        "Move what closes it into a library below the others.")
  endif()
  get_property(done GLOBAL PROPERTY _ORVAN_LINKS_DONE)
  if(lib IN_LIST done)
    return()
  endif()
  list(APPEND path ${lib})
  _orvan_linked_libraries(${lib} "${libraries}" linked)
  set(layer 0)
  foreach(next IN LISTS linked)
    _orvan_walk_links(${next} "${path}" "${libraries}")
    get_property(below GLOBAL PROPERTY _ORVAN_LAYER_${next})
    if(below GREATER_EQUAL layer)
      math(EXPR layer "${below} + 1")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY _ORVAN_LAYER_${lib} ${layer})
  set_property(GLOBAL APPEND PROPERTY _ORVAN_LINKS_DONE ${lib})
endfunction()

function(orvan_check_link_cycles)
  _orvan_directory_targets(${CMAKE_CURRENT_SOURCE_DIR} targets)
  set(libraries "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT|INTERFACE)_LIBRARY$")
      list(APPEND libraries ${target})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY _ORVAN_LINKS_DONE "")
  set(top 0)
  foreach(lib IN LISTS libraries)
    _orvan_walk_links(${lib} "" "${libraries}")
    get_property(layer GLOBAL PROPERTY _ORVAN_LAYER_${lib})
    if(layer GREATER top)
      set(top ${layer})
    endif()
  endforeach()
  # Highest layer first, as a reader looks down from the program to the ground.
  set(text "# layer, library, the tree's libraries it links (written by the configure)\n")
  foreach(layer RANGE ${top} 0 -1)
    foreach(lib IN LISTS libraries)
      get_property(at GLOBAL PROPERTY _ORVAN_LAYER_${lib})
      if(at EQUAL layer)
        _orvan_linked_libraries(${lib} "${libraries}" linked)
        list(JOIN linked " " linked)
        # Names padded to one column (the longest library name is under 24 characters).
        string(LENGTH "${lib}" length)
        math(EXPR pad "24 - ${length}")
        string(REPEAT " " ${pad} spaces)
        string(APPEND text "${layer}  ${lib}${spaces}${linked}\n")
      endif()
    endforeach()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/library-layers.txt "${text}")
endfunction()
