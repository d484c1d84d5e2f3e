find_package(fmt REQUIRED)
target_link_libraries(corvale_base PUBLIC fmt::fmt)
