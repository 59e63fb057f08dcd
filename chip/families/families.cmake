# Chip families: one line per family, naming the file pair
# VexaMCU_<Family>.{h,cpp} in this folder.
set(VEXA_CHIP_FAMILIES
  Alvar
  Ashlar
  Brisk
  Bracken
  Corvid
  Zephyr
  Dunmore
  Eskar
  Fennel
  Tamsin
  Ochre
  Varrow
  Wendel
  Kestin
  Lorcan
  Pellam
  Rowan
  Sorrel
  Garnet
  Hollin
  Ivrel
  Jaspen
  Mavis
)
