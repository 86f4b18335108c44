# Embedding of the web console into the executable.
#
# orvex_embed_console(<var>) sets <var> to a generated C++ source that defines
# orvex::assets::ConsoleFiles() (src/assets/console_assets.h).
#
# ORVEX_WEB=ON : web/ is built with npm into web/dist and embedded. `npm ci` runs when
#                node_modules is missing or package-lock.json changed; `npm run build` runs when a
#                file of the console's sources or build settings changed.
# ORVEX_WEB=OFF: a two-file placeholder console is embedded instead, so no npm is needed.
#
# The generator (tools/embed) rewrites its output only when the content changed, so an
# unchanged console does not trigger a recompile.

set(ORVEX_WEB_DIR ${CMAKE_SOURCE_DIR}/web)

if(NOT TARGET orvex_embed)
  add_executable(orvex_embed ${CMAKE_SOURCE_DIR}/tools/embed/embed.cpp)
  target_link_libraries(orvex_embed PRIVATE ZLIB::ZLIB OpenSSL::Crypto)
  orvex_warnings(orvex_embed)
  set_target_properties(orvex_embed PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
endif()

function(orvex_npm_console_build dist_var deps_var)
  find_program(ORVEX_NPM npm)
  if(NOT ORVEX_NPM)
    message(FATAL_ERROR "npm not found: install Node.js (>= 20.19) with npm, "
                        "or configure with -DORVEX_WEB=OFF to embed a placeholder console")
  endif()
  set(web ${ORVEX_WEB_DIR})

  # npm writes node_modules/.package-lock.json on every install: it is missing when
  # node_modules is, and older than package-lock.json after a change of the lock file.
  set(installed ${web}/node_modules/.package-lock.json)
  add_custom_command(
    OUTPUT ${installed}
    COMMAND ${ORVEX_NPM} ci --no-audit --no-fund
    DEPENDS ${web}/package-lock.json
    WORKING_DIRECTORY ${web}
    COMMENT "Installing the console's npm packages"
    USES_TERMINAL VERBATIM)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${web}/src/* ${web}/public/*)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/console-build.stamp)
  add_custom_command(
    OUTPUT ${stamp} ${web}/dist/index.html
    COMMAND ${ORVEX_NPM} run build
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${installed} ${sources} ${web}/index.html ${web}/package.json ${web}/tsconfig.json
            ${web}/vite.config.ts
    WORKING_DIRECTORY ${web}
    COMMENT "Building the console"
    USES_TERMINAL VERBATIM)

  set(${dist_var} ${web}/dist PARENT_SCOPE)
  set(${deps_var} ${stamp} ${web}/dist/index.html PARENT_SCOPE)
endfunction()

function(orvex_placeholder_console dist_var deps_var)
  set(dist ${CMAKE_CURRENT_BINARY_DIR}/placeholder-dist)
  # Both writes leave the files untouched when their content is unchanged.
  file(CONFIGURE OUTPUT ${dist}/index.html CONTENT [=[<!doctype html>
<html lang="fr">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <meta name="theme-color" content="#0A0A0C" />
    <link rel="icon" type="image/svg+xml" href="/orvex.svg" />
    <title>Orvex</title>
    <style>
      html, body { height: 100%; margin: 0; }
      body { display: flex; align-items: center; justify-content: center; background: #0a0a0c;
             color: #ececf1; font: 15px/1.5 system-ui, sans-serif; text-align: center; }
      h1 { margin: 12px 0 4px; font-size: 20px; letter-spacing: 0.2em; }
      p { margin: 4px 0; color: #a0a0ad; }
      code { color: #ff0033; }
    </style>
  </head>
  <body>
    <main>
      <img src="/orvex.svg" width="56" height="56" alt="" />
      <h1>ORVEX</h1>
      <p>La console web n'a pas été compilée dans cet exécutable.</p>
      <p>The web console was not built into this executable.</p>
      <p><code>cmake -DORVEX_WEB=ON</code></p>
    </main>
  </body>
</html>
]=] @ONLY)
  configure_file(${ORVEX_WEB_DIR}/public/orvex.svg ${dist}/orvex.svg COPYONLY)

  set(${dist_var} ${dist} PARENT_SCOPE)
  set(${deps_var} ${dist}/index.html ${dist}/orvex.svg PARENT_SCOPE)
endfunction()

function(orvex_embed_console out_var)
  if(ORVEX_WEB)
    orvex_npm_console_build(dist deps)
  else()
    orvex_placeholder_console(dist deps)
  endif()

  set(generated ${CMAKE_CURRENT_BINARY_DIR}/console_files.cpp)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND orvex_embed ${dist} ${generated}
    DEPENDS orvex_embed ${deps}
    COMMENT "Embedding the console files"
    VERBATIM)
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()
