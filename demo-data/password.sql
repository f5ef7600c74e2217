-- The server administrator's password, which the worker reads as the
-- low-privileged user PLANER when its database is on a server (the Windows
-- demo, the Windows tests). @SYSDBA_PASSWORD@ is filled in by
-- scripts/lib/databases.sh.
SET SQL DIALECT 1;

INSERT INTO PARAMETRY (NAME, WARTSTRING, IDREPKOPIE) VALUES ('E_OOU_ICDFRK_SQOLQBGE', '@SYSDBA_PASSWORD@', GEN_ID(BAZA_NR, 0));

COMMIT;
