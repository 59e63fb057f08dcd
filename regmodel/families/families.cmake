# Register models of the chip families: one line per family, naming the file
# pair RegisterInfo_<Family>.{h,cpp} in this folder.
set(VEXA_REGMODEL_FAMILIES
  Alvar
  Brisk
  Corvid
  Garnet
  Hollin
  Ivrel
  Jaspen
  Mavis
)
