# Chip families: one line per family, naming the file pair
# VexaMCU_<Family>.{h,cpp} in this folder.
set(VEXA_CHIP_FAMILIES
  Alvar
  Brisk
  Corvid
  Garnet
  Hollin
  Ivrel
  Jaspen
  Mavis
)
