# Register models of the chip families: one line per family, naming the file
# pair RegisterInfo_<Family>.{h,cpp} in this folder.
set(VEXA_REGMODEL_FAMILIES
  Alvar
  Ashlar
  Brisk
  Bracken
  Corvid
  Zephyr
  Dunmore
  Eskar
  Fennel
  Garnet
  Hollin
  Ivrel
  Jaspen
  Mavis
  Nolwen
  Orrin
  Quarry
  Yarrow
  Calder
)
